#include "web/dashboard_actions.h"

#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "core/session_state.h"
#include "numbers/number_form.h"

namespace kvtool {

namespace {

using Json = nlohmann::json;

// Whoever returns an empty optional must have filled this first, because its two strings are all
// the caller gets to report.
struct Refusal {
    std::string field;
    std::string error;
};

bool isPowerOfTwo(int value) {
    // A power of two has a single bit set, so taking away one leaves no bit in common: 8 & 7 is 0,
    // but 6 & 5 is 4. The test for above zero is needed because 0 would pass the bit test too.
    return value > 0 && (value & (value - 1)) == 0;
}

// A whole JSON number (3, 3.0), or a refusal.
std::optional<int> wholeNumber(const Json& value, const std::string& field, Refusal& refusal) {
    if (value.is_number_integer()) {
        const auto number = value.get<long long>();
        // A billion fits a 32-bit int, so the cast keeps the value; anything beyond falls through
        // to the refusal below.
        if (number >= -1000000000LL && number <= 1000000000LL) return static_cast<int>(number);
    } else if (value.is_number_float()) {
        const double number = value.get<double>();
        // 3.0 passes and 3.5 fails the floor test. The size is checked before the cast because
        // converting a double that does not fit an int is undefined.
        if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) <= 1e9)
            return static_cast<int>(number);
    }
    refusal = {field, field + " must be a whole number"};
    return std::nullopt;
}

// Both bounds are allowed values. A value that is not a whole number keeps the refusal from
// wholeNumber; one out of range gets a text that quotes it, such as "output must be from 1 to 5,
// not 6".
std::optional<int> numberIn(const Json& value, const std::string& field, int low, int high,
                            Refusal& refusal) {
    const auto number = wholeNumber(value, field, refusal);
    if (!number) return std::nullopt;
    if (*number < low || *number > high) {
        refusal = {field, field + " must be from " + std::to_string(low) + " to " +
                              std::to_string(high) + ", not " + std::to_string(*number)};
        return std::nullopt;
    }
    return number;
}

// With a high of 128, 64 passes, 96 fails the bit test and 256 fails the bound. Pass a power of
// two as high, since the message ends its series with it.
std::optional<int> powerOfTwoUpTo(const Json& value, const std::string& field, int high,
                                  Refusal& refusal) {
    const auto number = wholeNumber(value, field, refusal);
    if (!number) return std::nullopt;
    if (!isPowerOfTwo(*number) || *number > high) {
        refusal = {field, field + " must be 1, 2, 4 ... " + std::to_string(high) + ", not " +
                              std::to_string(*number)};
        return std::nullopt;
    }
    return number;
}

std::optional<double> finiteNumber(const Json& value, const std::string& field, Refusal& refusal) {
    if (value.is_number()) {
        const double number = value.get<double>();
        // Only rules out infinities and extreme sizes; a caller that needs a narrower range tests
        // it on the result.
        if (std::isfinite(number) && std::fabs(number) < 1e30) return number;
    }
    refusal = {field, field + " must be a number"};
    return std::nullopt;
}

std::optional<bool> flag(const Json& value, const std::string& field, Refusal& refusal) {
    // Nothing is converted: 0, 1 and "true" are refused.
    if (value.is_boolean()) return value.get<bool>();
    refusal = {field, field + " must be true or false"};
    return std::nullopt;
}

// Every member of the body is one of `known`; each parser stores its value
// or leaves a refusal.
using FieldParser = std::function<bool(const Json&, Refusal&)>;

// Runs the parser of each field present and stops at the first that fails. Fields left out cause
// no call, so required ones must be checked by the caller afterwards. On false some targets may
// already be set, so callers give up their half-filled locals. The default JSON object keeps its
// keys sorted, so with two bad fields the one refused is the first by name, not the first sent.
bool parseFields(const Json& body, const std::map<std::string, FieldParser>& known,
                 Refusal& refusal) {
    for (const auto& [name, value] : body.items()) {
        const auto parser = known.find(name);
        if (parser == known.end()) {
            // A misspelled field is refused instead of skipped, or the sender would believe it had
            // taken effect.
            refusal = {name, "unknown field " + name};
            return false;
        }
        if (!parser->second(value, refusal)) return false;
    }
    return true;
}

// Joins a typed parser to the optional that takes its result. The target is captured by reference,
// so it must outlive the returned function; the callers here keep both as locals of one call. T
// has to be written out, as in into<int>, because it cannot be deduced from a lambda.
template <typename T>
FieldParser into(std::optional<T>& target,
                 std::function<std::optional<T>(const Json&, Refusal&)> parse) {
    return [&target, parse](const Json& value, Refusal& refusal) {
        // The target is overwritten even when the parse fails, which leaves it empty.
        target = parse(value, refusal);
        return target.has_value();
    };
}

// No field is required here: an empty object gives a SettingsChange with nothing set.
std::optional<DashboardAction> settingsChange(const Json& body, Refusal& refusal) {
    SettingsChange change;
    // Held apart as text because the setting itself is a bool; it is converted once all fields
    // have passed.
    std::optional<std::string> polarity;
    const std::map<std::string, FieldParser> known = {
        {"channel", into<int>(change.channel,
                              [](const Json& v, Refusal& r) {
                                  return numberIn(v, "channel", 0, HIGHEST_CHANNEL, r);
                              })},
        {"ext", into<int>(change.extCode,
                          [](const Json& v, Refusal& r) {
                              return numberIn(v, "ext", 0, HIGHEST_EXT_CODE, r);
                          })},
        {"gain", into<int>(change.gain,
                           [](const Json& v, Refusal& r) {
                               return powerOfTwoUpTo(v, "gain", DASHBOARD_HIGHEST_GAIN, r);
                           })},
        {"wordBits", into<int>(change.wordBits,
                               [](const Json& v, Refusal& r) -> std::optional<int> {
                                   const auto bits = wholeNumber(v, "wordBits", r);
                                   if (bits && (*bits == 16 || *bits == 24)) return bits;
                                   // Only a whole number of the wrong width gets this text; for
                                   // anything else the refusal from wholeNumber must stand.
                                   if (bits) r = {"wordBits", "wordBits must be 16 or 24"};
                                   return std::nullopt;
                               })},
        {"polarity",
         into<std::string>(polarity,
                           [](const Json& v, Refusal& r) -> std::optional<std::string> {
                               // Comparing a JSON value that is not a string with a literal gives
                               // false, so get() is reached with a string only and cannot throw.
                               if (v == "unipolar" || v == "bipolar") return v.get<std::string>();
                               r = {"polarity", "polarity must be \"unipolar\" or \"bipolar\""};
                               return std::nullopt;
                           })},
        {"standby", into<bool>(change.standby,
                               [](const Json& v, Refusal& r) { return flag(v, "standby", r); })},
        {"averaging", into<int>(change.averaging,
                                [](const Json& v, Refusal& r) {
                                    // Exponents count from 0, so the highest is one less than
                                    // their number: 16 exponents would give 1 << 15, or 32768.
                                    return powerOfTwoUpTo(v, "averaging",
                                                          1 << (AVERAGING_EXPONENTS - 1), r);
                                })},
        {"filter", into<int>(change.filter,
                             [](const Json& v, Refusal& r) {
                                 // The field is an index, so the last valid value is one below the
                                 // count.
                                 return numberIn(v, "filter", 0, FILTER_COUNT - 1, r);
                             })},
        {"sampleRateHz",
         into<double>(change.sampleRateHz,
                      [](const Json& v, Refusal& r) -> std::optional<double> {
                          const auto rate = finiteNumber(v, "sampleRateHz", r);
                          // Both limits are allowed rates. The refusal below spells them out as
                          // digits, so a change to the constants needs a change there too.
                          if (rate && *rate >= MIN_SAMPLE_RATE && *rate <= MAX_SAMPLE_RATE)
                              return rate;
                          if (rate) r = {"sampleRateHz", "sampleRateHz must be from 10 to 1027 Hz"};
                          return std::nullopt;
                      })},
    };
    if (!parseFields(body, known, refusal)) return std::nullopt;
    // Left unset when no polarity was sent; without this test a missing field would read as a
    // switch to bipolar.
    if (polarity) change.unipolar = *polarity == "unipolar";
    return change;
}

std::optional<DashboardAction> outputChange(const Json& body, Refusal& refusal) {
    std::optional<int> code;
    if (!parseFields(body,
                     {{"code", into<int>(code,
                                         [](const Json& v, Refusal& r) {
                                             return numberIn(v, "code", 0, HIGHEST_OUTPUT_CODE, r);
                                         })}},
                     refusal))
        return std::nullopt;
    // An empty object passes parseFields without a single call, so this is what keeps the optional
    // from being read while empty.
    if (!code) {
        refusal = {"code", "code is missing"};
        return std::nullopt;
    }
    return OutputChange{*code};
}

std::optional<DashboardAction> dacChange(const Json& body, Refusal& refusal) {
    // The output is held to 1 to 5 below, while the volts need only be a finite number: their
    // range is not checked at this stage.
    std::optional<int> output;
    std::optional<double> volts;
    const std::map<std::string, FieldParser> known = {
        {"output", into<int>(output, [](const Json& v,
                                        Refusal& r) { return numberIn(v, "output", 1, 5, r); })},
        {"volts", into<double>(volts, [](const Json& v,
                                         Refusal& r) { return finiteNumber(v, "volts", r); })},
    };
    if (!parseFields(body, known, refusal)) return std::nullopt;
    // Both are needed. When both are missing, the output is the one named.
    if (!output || !volts) {
        refusal = {!output ? "output" : "volts",
                   std::string(!output ? "output" : "volts") + " is missing"};
        return std::nullopt;
    }
    return DacChange{*output, *volts};
}

std::optional<DashboardAction> calibration(const Json& body, Refusal& refusal) {
    std::optional<std::string> kind;
    const std::map<std::string, FieldParser> known = {
        {"kind",
         into<std::string>(kind, [](const Json& v, Refusal& r) -> std::optional<std::string> {
             if (v == "offset" || v == "full-scale" || v == "system") return v.get<std::string>();
             r = {"kind", "kind must be \"offset\", \"full-scale\" or \"system\""};
             return std::nullopt;
         })}};
    if (!parseFields(body, known, refusal)) return std::nullopt;
    if (!kind) {
        refusal = {"kind", "kind is missing"};
        return std::nullopt;
    }
    CalibrationRequest request;
    // The field parser lets three words through, so the last branch can only be "system". A new
    // kind must be added here as well as there, or it would be taken for System.
    request.kind = *kind == "offset"       ? CalibrationKind::Offset
                   : *kind == "full-scale" ? CalibrationKind::FullScale
                                           : CalibrationKind::System;
    return request;
}

// [FROM, TO] control codes, FROM <= TO, each 0..15.
std::optional<std::pair<int, int>> codePair(const Json& value, const std::string& field,
                                            int highFirst, bool ordered, Refusal& refusal) {
    if (!value.is_array() || value.size() != 2) {
        refusal = {field, field + " must be a pair [from, to]"};
        return std::nullopt;
    }
    // The first number has its own bound because it is a control code in a scan range but an input
    // channel in a single-channel scan. The second is a control code in both.
    const auto first = numberIn(value[0], field, 0, highFirst, refusal);
    if (!first) return std::nullopt;
    const auto second = numberIn(value[1], field, 0, HIGHEST_EXT_CODE, refusal);
    if (!second) return std::nullopt;
    // For a range, [3, 3] is accepted as one code and [5, 2] is refused. The single-channel pair
    // passes ordered as false, since [5, 2] there means channel 5 with code 2.
    if (ordered && *second < *first) {
        refusal = {field, field + " runs from the first code to the last"};
        return std::nullopt;
    }
    return std::pair{*first, *second};
}

// Collects the fields first and applies the rules that tie them together afterwards, because the
// type may be read after the fields it depends on.
std::optional<DashboardAction> scanStart(const Json& body, Refusal& refusal) {
    ScanStart scan;
    std::optional<std::string> type;
    std::optional<int> scans;
    // Tells an empty or all-null list from no list at all: both leave every slot of scan.channels
    // empty.
    bool channelsGiven = false;
    const std::map<std::string, FieldParser> known = {
        {"type",
         into<std::string>(
             type,
             [](const Json& v, Refusal& r) -> std::optional<std::string> {
                 if (v == "single" || v == "normal" || v == "self-calibration")
                     return v.get<std::string>();
                 r = {"type", "type must be \"single\", \"normal\" or \"self-calibration\""};
                 return std::nullopt;
             })},
        {"channels",
         [&scan, &channelsGiven](const Json& v, Refusal& r) {
             // This limit also keeps the index below inside the fixed array. The message states
             // the 6 in words of its own, so it does not follow the constant.
             if (!v.is_array() || v.size() > DASHBOARD_SCAN_CHANNELS) {
                 r = {"channels", "channels must be a list of up to 6 [from, to] pairs or nulls"};
                 return false;
             }
             channelsGiven = true;
             for (std::size_t i = 0; i < v.size(); ++i) {
                 // A null keeps its place and leaves its slot empty: [null, [0, 3]] fills the
                 // second slot only. Slots past the end of a shorter list stay empty too.
                 if (v[i].is_null()) continue;
                 scan.channels[i] = codePair(v[i], "channels", HIGHEST_EXT_CODE, true, r);
                 if (!scan.channels[i]) return false;
             }
             return true;
         }},
        {"single",
         [&scan](const Json& v, Refusal& r) {
             scan.single = codePair(v, "single", DASHBOARD_HIGHEST_SINGLE_CHANNEL, false, r);
             return scan.single.has_value();
         }},
        {"interval", into<double>(scan.intervalSeconds,
                                  [](const Json& v, Refusal& r) -> std::optional<double> {
                                      const auto seconds = finiteNumber(v, "interval", r);
                                      // Zero is refused along with negative values. No upper limit
                                      // is applied here.
                                      if (seconds && *seconds > 0) return seconds;
                                      if (seconds)
                                          r = {"interval", "interval must be above 0 seconds"};
                                      return std::nullopt;
                                  })},
        {"scans", into<int>(scans,
                            [](const Json& v, Refusal& r) {
                                return numberIn(v, "scans", 1, DASHBOARD_HIGHEST_SCANS, r);
                            })},
    };
    if (!parseFields(body, known, refusal)) return std::nullopt;
    // Without a type the default of ScanStart stays, which is Normal.
    if (type) {
        scan.type = *type == "single"   ? ScanStart::Type::Single
                    : *type == "normal" ? ScanStart::Type::Normal
                                        : ScanStart::Type::SelfCalibration;
    }
    // Tests the resolved type and not the text, so a body that names no type still has to bring
    // its channels.
    if (scan.type != ScanStart::Type::Single && !channelsGiven) {
        refusal = {"channels", "channels is missing"};
        return std::nullopt;
    }
    // A single-channel scan needs only its pair; a channels list sent along is still checked and
    // stored.
    if (scan.type == ScanStart::Type::Single && !scan.single) {
        refusal = {"single", "single is missing: [input channel, control code]"};
        return std::nullopt;
    }
    scan.scans = scans.value_or(1);
    return scan;
}

// Serves the actions that take no parameters. The map of known fields is empty, so any field at
// all is refused as unknown, and Query decides which alternative of the variant comes back.
template <typename Query>
std::optional<DashboardAction> query(const Json& body, Refusal& refusal) {
    if (!parseFields(body, {}, refusal)) return std::nullopt;
    return Query{};
}

using ActionParser = std::optional<DashboardAction> (*)(const Json&, Refusal&);

// The actions by the name of their POST route.
const std::map<std::string_view, ActionParser>& actionParsers() {
    static const std::map<std::string_view, ActionParser> ACTIONS = {
        {"settings", settingsChange},
        {"output", outputChange},
        {"dac", dacChange},
        {"inputs", query<DigitalInputsQuery>},
        {"checksum", query<ChecksumQuery>},
        {"calibrate", calibration},
        {"spread", query<SpreadReset>},
        {"scan", scanStart},
        {"scanstop", query<ScanStop>},
        {"sleep", query<ModuleSleep>},
        {"wake", query<ModuleWake>},
    };
    return ACTIONS;
}

}  // namespace

// Gives the same words that the "kind" field accepts, so the two lists must stay in step. The
// switch has no default label, which lets compilers warn when a kind is added without a name; the
// last return is reached only by a value outside the enum.
std::string_view calibrationKindName(CalibrationKind kind) {
    switch (kind) {
        case CalibrationKind::Offset:
            return "offset";
        case CalibrationKind::FullScale:
            return "full-scale";
        case CalibrationKind::System:
            return "system";
    }
    return "offset";
}

std::string dashboardActionNote(const DashboardAction& action) {
    struct Note {
        std::string operator()(const SettingsChange& change) const {
            std::string note;
            const auto add = [&note](const std::string& part) {
                note += (note.empty() ? "" : ", ") + part;
            };
            if (change.channel) add("channel " + std::to_string(*change.channel));
            if (change.extCode) add("control code " + std::to_string(*change.extCode));
            if (change.gain) add("gain " + std::to_string(*change.gain));
            if (change.wordBits) add(std::to_string(*change.wordBits) + "-bit words");
            if (change.unipolar) add(*change.unipolar ? "unipolar" : "bipolar");
            if (change.standby) add(*change.standby ? "standby" : "running");
            if (change.averaging) add("averaging " + std::to_string(*change.averaging));
            if (change.filter) add("filter " + std::to_string(*change.filter));
            if (change.sampleRateHz)
                add("sample rate " + scriptNumber(*change.sampleRateHz) + " Hz");
            return note.empty() ? "settings unchanged" : note;
        }
        std::string operator()(const OutputChange& output) const {
            return "digital output " + std::to_string(output.code);
        }
        std::string operator()(const DacChange& dac) const {
            return "DAC " + std::to_string(dac.output) + " to " + scriptNumber(dac.volts) + " V";
        }
        std::string operator()(const DigitalInputsQuery&) const { return "digital inputs read"; }
        std::string operator()(const ChecksumQuery&) const { return "checksum compared"; }
        std::string operator()(const CalibrationRequest& calibration) const {
            return std::string(calibrationKindName(calibration.kind)) + " calibration";
        }
        std::string operator()(const SpreadReset&) const { return "MAX-MIN started again"; }
        std::string operator()(const ScanStart& scan) const {
            return "scan started, " + std::to_string(scan.scans) +
                   (scan.scans == 1 ? " scan" : " scans");
        }
        std::string operator()(const ScanStop&) const { return "scan stop asked"; }
        std::string operator()(const ModuleSleep&) const { return "module put to sleep"; }
        std::string operator()(const ModuleWake&) const { return "module woken"; }
    };
    return std::visit(Note{}, action);
}

std::vector<std::string_view> dashboardActionNames() {
    std::vector<std::string_view> names;
    for (const auto& [name, parser] : actionParsers()) names.push_back(name);
    return names;
}

ParsedAction parseDashboardAction(std::string_view name, std::string_view body) {
    ParsedAction parsed;
    const auto action = actionParsers().find(name);
    if (action == actionParsers().end()) {
        parsed.error = "no such action";
        return parsed;
    }
    const Json json = body.empty() ? Json::object() : Json::parse(body, nullptr, false);
    if (json.is_discarded()) {
        parsed.error = "the body is not valid JSON";
        return parsed;
    }
    if (!json.is_object()) {
        parsed.error = "the body must be a JSON object";
        return parsed;
    }
    Refusal refusal;
    parsed.action = action->second(json, refusal);
    parsed.field = refusal.field;
    parsed.error = refusal.error;
    return parsed;
}

}  // namespace kvtool
