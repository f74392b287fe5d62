#include "scpi/scpi_session.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

#include "core/exchange_failure.h"

namespace kvtool {

namespace {

// The input span a gain gives: 5 V at gain 1, halved with each step.
constexpr double FULL_SCALE_VOLTS = 5.0;
constexpr int HIGHEST_GAIN = 128;
constexpr int HIGHEST_SCAN_CHANNEL = 5;
constexpr int HIGHEST_SCAN_CODE = 15;
constexpr int HIGHEST_SCANS = 32767;

std::string numberText(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
    }
    return out + "\"";
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A node of a command's header: its long form with the short form in
// capitals ("CHANnel"), optional ("[DC]"), with a numeric suffix ("SOURce#").
struct Node {
    std::string longForm;
    std::string shortForm;
    bool optional = false;
    bool suffixed = false;
};

std::vector<Node> nodesOf(std::string_view pattern) {
    std::vector<Node> nodes;
    std::size_t at = 0;
    while (at < pattern.size()) {
        const std::size_t end = std::min(pattern.find(' ', at), pattern.size());
        std::string_view word = pattern.substr(at, end - at);
        at = end + 1;
        Node node;
        if (word.front() == '[') {
            node.optional = true;
            word = word.substr(1, word.size() - 2);
        }
        if (word.back() == '#') {
            node.suffixed = true;
            word.remove_suffix(1);
        }
        for (const char c : word) {
            node.longForm.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
            if (std::isupper(static_cast<unsigned char>(c))) node.shortForm.push_back(c);
        }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

bool nodeMatches(const Node& node, const ScpiMnemonic& mnemonic) {
    if (mnemonic.suffix && !node.suffixed) return false;
    return mnemonic.name == node.shortForm || mnemonic.name == node.longForm;
}

bool headerMatches(const std::vector<Node>& nodes, std::size_t i,
                   const std::vector<ScpiMnemonic>& header, std::size_t j,
                   std::vector<int>& suffixes) {
    if (j == header.size()) {
        return std::all_of(nodes.begin() + static_cast<std::ptrdiff_t>(i), nodes.end(),
                           [](const Node& node) { return node.optional; });
    }
    if (i == nodes.size()) return false;
    const Node& node = nodes[i];
    if (nodeMatches(node, header[j])) {
        if (node.suffixed) suffixes.push_back(header[j].suffix.value_or(1));
        if (headerMatches(nodes, i + 1, header, j + 1, suffixes)) return true;
        if (node.suffixed) suffixes.pop_back();
    }
    return node.optional && headerMatches(nodes, i + 1, header, j, suffixes);
}

struct Limits {
    double lowest = 0.0;
    double highest = 0.0;
    double standard = 0.0;
};

}  // namespace

// One unit being run: its parameters read against the command's limits,
// its response.
struct ScpiSession::Call {
    ScpiSession& session;
    const ScpiUnit& unit;
    std::vector<int> suffixes;
    std::vector<std::string>& responses;

    ScpiInstrument& instrument() { return session.instrument_; }
    bool query() const { return unit.query; }
    void reply(std::string text) { responses.push_back(std::move(text)); }

    void expect(std::size_t fewest, std::size_t most) const {
        if (unit.parameters.size() < fewest) throw ScpiError{-109, {}};
        if (unit.parameters.size() > most) throw ScpiError{-108, {}};
    }
    const ScpiParameter* parameter(std::size_t index) const {
        return index < unit.parameters.size() ? &unit.parameters[index] : nullptr;
    }

    // A number with MINimum, MAXimum and DEFault and an optional unit
    // (V, MV, UV, HZ, KHZ, S, MS); outside the limits is -222.
    double number(std::size_t index, const Limits& limits, std::string_view unitName,
                  std::string_view what) const {
        const ScpiParameter* p = parameter(index);
        if (p == nullptr) throw ScpiError{-109, std::string(what)};
        if (p->kind == ScpiParameter::Kind::Character) {
            if (p->text == "MIN" || p->text == "MINIMUM") return limits.lowest;
            if (p->text == "MAX" || p->text == "MAXIMUM") return limits.highest;
            if (p->text == "DEF" || p->text == "DEFAULT") return limits.standard;
            throw ScpiError{-224, std::string(what) + ": " + p->text};
        }
        if (p->kind != ScpiParameter::Kind::Numeric)
            throw ScpiError{-104, std::string(what) + " is a number"};
        double value = p->number;
        if (!p->suffix.empty()) {
            const std::string base(unitName);
            if (base.empty()) throw ScpiError{-138, p->suffix};
            if (p->suffix == base) {
            } else if (p->suffix == "M" + base && base != "HZ") {
                value /= 1e3;
            } else if (p->suffix == "U" + base) {
                value /= 1e6;
            } else if (p->suffix == "K" + base) {
                value *= 1e3;
            } else {
                throw ScpiError{-131, p->suffix + " (the unit is " + base + ")"};
            }
        }
        return value;
    }

    // A whole number, rounded as the standard asks, held to the limits the
    // session keeps itself (the instrument's own are its to refuse).
    int whole(std::size_t index, const Limits& limits, std::string_view what,
              bool held = false) const {
        const double value = number(index, limits, {}, what);
        if (held && (value < limits.lowest || value > limits.highest)) {
            throw ScpiError{-222, std::string(what) + " must be from " + numberText(limits.lowest) +
                                      " to " + numberText(limits.highest) + ", not " +
                                      numberText(value)};
        }
        if (std::fabs(value) > 1e9)
            throw ScpiError{-222, std::string(what) + " " + numberText(value)};
        return static_cast<int>(std::lround(value));
    }

    bool boolean(std::size_t index) const {
        const ScpiParameter* p = parameter(index);
        if (p == nullptr) throw ScpiError{-109, {}};
        if (p->kind == ScpiParameter::Kind::Numeric) return std::lround(p->number) != 0;
        if (p->kind == ScpiParameter::Kind::Character) {
            if (p->text == "ON") return true;
            if (p->text == "OFF") return false;
            throw ScpiError{-224, "ON or OFF, not " + p->text};
        }
        throw ScpiError{-104, "ON or OFF"};
    }

    // The choice's index among mnemonics written as "IMMediate".
    std::size_t choice(std::size_t index, std::initializer_list<std::string_view> choices) const {
        const ScpiParameter* p = parameter(index);
        if (p == nullptr) throw ScpiError{-109, {}};
        if (p->kind != ScpiParameter::Kind::Character) throw ScpiError{-104, {}};
        std::size_t at = 0;
        std::string names;
        for (const std::string_view spelling : choices) {
            const Node node = nodesOf(spelling).front();
            if (p->text == node.shortForm || p->text == node.longForm) return at;
            names += (names.empty() ? "" : "|") + std::string(spelling);
            ++at;
        }
        throw ScpiError{-224, names + ", not " + p->text};
    }

    // A query's MINimum / MAXimum / DEFault, answered from the limits: true
    // when it was one.
    bool limitQuery(const Limits& limits) {
        const ScpiParameter* p = parameter(0);
        if (p == nullptr) return false;
        expect(1, 1);
        reply(numberText(number(0, limits, {}, "the limit")));
        return true;
    }
};

struct ScpiSession::Command {
    std::vector<Node> nodes;
    bool common = false;
    std::function<void(Call&)> run;
};

// The command tree: every header and what it does.
struct ScpiCommands {
    using Call = ScpiSession::Call;
    using Command = ScpiSession::Command;

    static Command common(std::string_view name, std::function<void(Call&)> run) {
        return {{Node{std::string(name), std::string(name), false, false}}, true, std::move(run)};
    }
    static Command node(std::string_view pattern, std::function<void(Call&)> run) {
        return {nodesOf(pattern), false, std::move(run)};
    }

    // A setting: set with one number, or queried (MIN, MAX, DEF too).
    static Command setting(std::string_view pattern, Limits limits, std::string what,
                           std::function<void(ScpiInstrument&, int)> set,
                           std::function<double(const InstrumentSettings&)> get) {
        return node(pattern, [=](Call& call) {
            if (call.query()) {
                if (call.limitQuery(limits)) return;
                call.expect(0, 0);
                call.reply(numberText(get(call.instrument().settings())));
                return;
            }
            call.expect(1, 1);
            set(call.instrument(), call.whole(0, limits, what));
        });
    }

    static Command onOff(std::string_view pattern, std::function<void(ScpiInstrument&, bool)> set,
                         std::function<bool(const InstrumentSettings&)> get) {
        return node(pattern, [=](Call& call) {
            if (call.query()) {
                call.expect(0, 0);
                call.reply(get(call.instrument().settings()) ? "1" : "0");
                return;
            }
            call.expect(1, 1);
            set(call.instrument(), call.boolean(0));
        });
    }

    static void queryOnly(Call& call) {
        if (!call.query()) throw ScpiError{-113, "a query only: add '?'"};
    }
    static void commandOnly(Call& call) {
        if (call.query()) throw ScpiError{-113, "no query form"};
    }

    static Command eventRegister(std::string_view pattern,
                                 ScpiSession::Register ScpiSession::*reg) {
        return node(pattern, [reg](Call& call) {
            queryOnly(call);
            call.expect(0, 0);
            call.session.updateConditions();
            ScpiSession::Register& r = call.session.*reg;
            call.reply(std::to_string(r.event));
            r.event = 0;
        });
    }
    static Command conditionRegister(std::string_view pattern,
                                     ScpiSession::Register ScpiSession::*reg) {
        return node(pattern, [reg](Call& call) {
            queryOnly(call);
            call.expect(0, 0);
            call.session.updateConditions();
            call.reply(std::to_string((call.session.*reg).condition));
        });
    }
    static Command enableRegister(std::string_view pattern,
                                  ScpiSession::Register ScpiSession::*reg) {
        return node(pattern, [reg](Call& call) {
            ScpiSession::Register& r = call.session.*reg;
            if (call.query()) {
                call.expect(0, 0);
                call.reply(std::to_string(r.enable));
                return;
            }
            call.expect(1, 1);
            r.enable = call.whole(0, {0, 32767, 0}, "the enable mask", true);
        });
    }
    static Command byteRegister(std::string_view name, int ScpiSession::*reg, int mask) {
        return common(name, [reg, mask](Call& call) {
            if (call.query()) {
                call.expect(0, 0);
                call.reply(std::to_string(call.session.*reg));
                return;
            }
            call.expect(1, 1);
            call.session.*reg = call.whole(0, {0, 255, 0}, "the enable mask", true) & mask;
        });
    }

    static double rangeOfGain(int gain) { return FULL_SCALE_VOLTS / gain; }

    // The smallest range that holds `volts`: the highest gain that does.
    static int gainForRange(double volts) {
        const double span = std::fabs(volts);
        if (span > FULL_SCALE_VOLTS * (1 + 1e-9)) {
            throw ScpiError{
                -222, "the range must be from " + numberText(rangeOfGain(HIGHEST_GAIN)) + " to " +
                          numberText(FULL_SCALE_VOLTS) + " V, not " + numberText(volts)};
        }
        int gain = HIGHEST_GAIN;
        while (gain > 1 && rangeOfGain(gain) < span * (1 - 1e-9)) gain /= 2;
        return gain;
    }
    static constexpr Limits RANGE_LIMITS{FULL_SCALE_VOLTS / HIGHEST_GAIN, FULL_SCALE_VOLTS,
                                         FULL_SCALE_VOLTS};

    static void configure(Call& call) {
        if (const ScpiParameter* p = call.parameter(0)) {
            call.expect(1, 2);
            // A resolution may follow the range; the word length sets it.
            if (!(p->kind == ScpiParameter::Kind::Character &&
                  (p->text == "AUTO" || p->text == "DEF" || p->text == "DEFAULT"))) {
                const int gain = gainForRange(call.number(0, RANGE_LIMITS, "V", "the range"));
                if (call.instrument().settings().gain != gain) call.instrument().setGain(gain);
            }
        }
        ScpiSession& s = call.session;
        s.sampleCount_ = 1;
        s.busTrigger_ = false;
        s.armed_ = false;
    }

    static std::vector<ScanChannel> channelList(const std::string& text) {
        // Entries channel * 100 + control code, single or as from:to within a
        // channel; each channel's codes one run.
        std::vector<ScanChannel> channels;
        std::size_t at = 0;
        const auto entry = [](const std::string& word) {
            std::string digits;
            for (const char c : word)
                if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
            // Digits only: a sign or any other byte is no channel.
            if (digits.empty() || digits.size() > 4 ||
                !std::all_of(digits.begin(), digits.end(),
                             [](char c) { return c >= '0' && c <= '9'; }))
                throw ScpiError{-224, "channel '" + word + "'"};
            const int value = std::stoi(digits);
            const int channel = value / 100;
            const int code = value % 100;
            if (channel > HIGHEST_SCAN_CHANNEL || code > HIGHEST_SCAN_CODE) {
                throw ScpiError{-222,
                                "a scan channel is channel * 100 + control code, channel 0 "
                                "to 5 and code 0 to 15, not " +
                                    digits};
            }
            return std::pair{channel, code};
        };
        while (at <= text.size()) {
            const std::size_t end = std::min(text.find(',', at), text.size());
            const std::string item = text.substr(at, end - at);
            at = end + 1;
            const std::size_t colon = item.find(':');
            const auto from = entry(item.substr(0, colon));
            const auto to = colon == std::string::npos ? from : entry(item.substr(colon + 1));
            if (from.first != to.first || from.second > to.second)
                throw ScpiError{-224, "a range stays within one channel, codes rising: " + item};
            auto same = std::find_if(channels.begin(), channels.end(),
                                     [&](const ScanChannel& c) { return c.channel == from.first; });
            if (same == channels.end()) {
                channels.push_back({from.first, from.second, to.second});
            } else if (from.second == same->toCode + 1) {
                same->toCode = to.second;
            } else {
                throw ScpiError{-224, "channel " + std::to_string(from.first) +
                                          "'s codes must follow on as one run"};
            }
            if (end == text.size()) break;
        }
        std::sort(channels.begin(), channels.end(),
                  [](const ScanChannel& a, const ScanChannel& b) { return a.channel < b.channel; });
        return channels;
    }

    static std::string channelListText(const std::vector<ScanChannel>& channels) {
        std::string text;
        for (const ScanChannel& c : channels) {
            if (!text.empty()) text += ",";
            text += std::to_string(c.channel * 100 + c.fromCode);
            if (c.toCode != c.fromCode) text += ":" + std::to_string(c.channel * 100 + c.toCode);
        }
        return "(@" + text + ")";
    }

    static const std::vector<Command>& all() {
        using S = ScpiSession;
        static const std::vector<Command> commands = {
            common("IDN",
                   [](Call& call) {
                       queryOnly(call);
                       call.expect(0, 0);
                       const InstrumentIdentity identity = call.instrument().identity();
                       std::string port = identity.port;
                       std::replace(port.begin(), port.end(), ',', ' ');
                       char firmware[32];
                       std::snprintf(firmware, sizeof firmware, "%g", identity.firmwareVersion);
                       call.reply("kvtool36,KV36," + port + "," + firmware);
                   }),
            common("RST",
                   [](Call& call) {
                       commandOnly(call);
                       call.expect(0, 0);
                       call.session.resetSession();
                       if (call.instrument().scanState().running) call.instrument().stopScan();
                       call.instrument().reset();
                   }),
            common("CLS",
                   [](Call& call) {
                       commandOnly(call);
                       call.expect(0, 0);
                       S& s = call.session;
                       s.errors_.clear();
                       s.esr_ = 0;
                       s.operation_.event = 0;
                       s.questionable_.event = 0;
                       s.opcArmed_ = false;
                   }),
            byteRegister("ESE", &S::ese_, 0xFF),
            byteRegister("SRE", &S::sre_, 0xBF),
            common("ESR",
                   [](Call& call) {
                       queryOnly(call);
                       call.expect(0, 0);
                       call.reply(std::to_string(call.session.esr_));
                       call.session.esr_ = 0;
                   }),
            common("STB",
                   [](Call& call) {
                       queryOnly(call);
                       call.expect(0, 0);
                       call.reply(std::to_string(call.session.statusByte()));
                   }),
            common("OPC",
                   [](Call& call) {
                       call.expect(0, 0);
                       if (call.query()) {
                           call.reply("1");
                       } else {
                           call.session.opcArmed_ = true;
                       }
                   }),
            common("WAI",
                   [](Call& call) {
                       commandOnly(call);
                       call.expect(0, 0);
                   }),
            common("TST",
                   [](Call& call) {
                       queryOnly(call);
                       call.expect(0, 0);
                       try {
                           call.instrument().compareChecksum();
                           call.reply("0");
                       } catch (...) {
                           call.reply("1");
                           throw;
                       }
                   }),
            common("TRG",
                   [](Call& call) {
                       commandOnly(call);
                       call.expect(0, 0);
                       S& s = call.session;
                       if (!s.armed_)
                           throw ScpiError{-211, "not waiting for a trigger: INITiate first"};
                       s.armed_ = false;
                       s.takeReadings(s.sampleCount_);
                   }),
            common("CAL",
                   [](Call& call) {
                       queryOnly(call);
                       call.expect(0, 0);
                       call.instrument().calibrate(CalibrationKind::System);
                       call.reply("0");
                   }),

            node("SYSTem ERRor [NEXT]",
                 [](Call& call) {
                     queryOnly(call);
                     call.expect(0, 0);
                     S& s = call.session;
                     if (s.errors_.empty()) {
                         call.reply("0,\"No error\"");
                         return;
                     }
                     const ScpiError error = s.errors_.front();
                     s.errors_.pop_front();
                     std::string text(scpiErrorText(error.code));
                     if (!error.detail.empty()) text += "; " + error.detail;
                     call.reply((error.code > 0 ? "+" : "") + std::to_string(error.code) + "," +
                                quoted(text));
                 }),
            node("SYSTem ERRor COUNt",
                 [](Call& call) {
                     queryOnly(call);
                     call.expect(0, 0);
                     call.reply(std::to_string(call.session.errors_.size()));
                 }),
            node("SYSTem VERSion",
                 [](Call& call) {
                     queryOnly(call);
                     call.expect(0, 0);
                     call.reply(std::string(SCPI_VERSION));
                 }),
            node("SYSTem CHECksum",
                 [](Call& call) {
                     queryOnly(call);
                     call.expect(0, 0);
                     call.reply(std::to_string(call.instrument().compareChecksum()));
                 }),
            node("SYSTem SLEep",
                 [](Call& call) {
                     call.expect(0, 0);
                     if (call.query()) {
                         call.reply(call.instrument().settings().asleep ? "1" : "0");
                     } else {
                         call.instrument().sleep();
                     }
                 }),
            node("SYSTem WAKE",
                 [](Call& call) {
                     commandOnly(call);
                     call.expect(0, 0);
                     call.instrument().wake();
                 }),

            eventRegister("STATus OPERation [EVENt]", &S::operation_),
            conditionRegister("STATus OPERation CONDition", &S::operation_),
            enableRegister("STATus OPERation ENABle", &S::operation_),
            eventRegister("STATus QUEStionable [EVENt]", &S::questionable_),
            conditionRegister("STATus QUEStionable CONDition", &S::questionable_),
            enableRegister("STATus QUEStionable ENABle", &S::questionable_),
            node("STATus PRESet",
                 [](Call& call) {
                     commandOnly(call);
                     call.expect(0, 0);
                     call.session.operation_.enable = 0;
                     call.session.questionable_.enable = 0;
                 }),

            node("CONFigure [VOLTage] [DC]",
                 [](Call& call) {
                     if (call.query()) {
                         call.expect(0, 0);
                         call.reply(quoted("VOLT:DC " + numberText(rangeOfGain(
                                                            call.instrument().settings().gain))));
                         return;
                     }
                     configure(call);
                 }),
            node("MEASure [VOLTage] [DC]",
                 [](Call& call) {
                     queryOnly(call);
                     configure(call);
                     call.session.takeReadings(1);
                     call.reply(call.session.values(*call.session.fetched_));
                 }),
            node("READ",
                 [](Call& call) {
                     queryOnly(call);
                     call.expect(0, 0);
                     S& s = call.session;
                     if (s.busTrigger_)
                         throw ScpiError{-214,
                                         "READ? with TRIGger:SOURce BUS: INITiate, *TRG, FETCh?"};
                     s.armed_ = false;
                     s.takeReadings(s.sampleCount_);
                     call.reply(s.values(*s.fetched_));
                 }),
            node("INITiate [IMMediate]",
                 [](Call& call) {
                     commandOnly(call);
                     call.expect(0, 0);
                     S& s = call.session;
                     if (s.armed_) throw ScpiError{-213, "already waiting for a trigger"};
                     if (s.busTrigger_) {
                         s.armed_ = true;
                         s.fetched_.reset();
                         return;
                     }
                     s.takeReadings(s.sampleCount_);
                 }),
            node("FETCh [VOLTage] [DC]",
                 [](Call& call) {
                     queryOnly(call);
                     call.expect(0, 0);
                     S& s = call.session;
                     if (s.armed_) throw ScpiError{-230, "waiting for the trigger: *TRG first"};
                     if (!s.fetched_) throw ScpiError{-230, "no readings: INITiate first"};
                     call.reply(s.values(*s.fetched_));
                 }),
            node("ABORt",
                 [](Call& call) {
                     commandOnly(call);
                     call.expect(0, 0);
                     call.session.armed_ = false;
                     if (call.instrument().scanState().running) call.instrument().stopScan();
                 }),
            node("SAMPle COUNt",
                 [](Call& call) {
                     const Limits limits{1, SCPI_HIGHEST_SAMPLE_COUNT, 1};
                     if (call.query()) {
                         if (call.limitQuery(limits)) return;
                         call.expect(0, 0);
                         call.reply(std::to_string(call.session.sampleCount_));
                         return;
                     }
                     call.expect(1, 1);
                     call.session.sampleCount_ = call.whole(0, limits, "the sample count", true);
                 }),
            node("TRIGger [SEQuence] SOURce",
                 [](Call& call) {
                     if (call.query()) {
                         call.expect(0, 0);
                         call.reply(call.session.busTrigger_ ? "BUS" : "IMM");
                         return;
                     }
                     call.expect(1, 1);
                     if (call.session.armed_)
                         throw ScpiError{-221, "waiting for a trigger: ABORt first"};
                     call.session.busTrigger_ = call.choice(0, {"IMMediate", "BUS"}) == 1;
                 }),
            node("DATA POINts",
                 [](Call& call) {
                     queryOnly(call);
                     call.expect(0, 0);
                     call.reply(std::to_string(call.session.memory_.size()));
                 }),
            node("DATA REMove",
                 [](Call& call) {
                     queryOnly(call);
                     call.expect(1, 1);
                     S& s = call.session;
                     const auto points = static_cast<double>(s.memory_.size());
                     const int count = call.whole(0, {1, std::max(1.0, points), points},
                                                  "the readings to remove", false);
                     if (count < 1 || count > static_cast<int>(s.memory_.size())) {
                         throw ScpiError{-222, "from 1 to the " + std::to_string(s.memory_.size()) +
                                                   " readings in memory, not " +
                                                   std::to_string(count)};
                     }
                     std::vector<double> taken(s.memory_.begin(), s.memory_.begin() + count);
                     s.memory_.erase(s.memory_.begin(), s.memory_.begin() + count);
                     call.reply(s.values(taken));
                 }),
            node("FORMat [DATA]",
                 [](Call& call) {
                     S& s = call.session;
                     if (call.query()) {
                         call.expect(0, 0);
                         call.reply(s.realFormat_ ? "REAL,64" : "ASC");
                         return;
                     }
                     call.expect(1, 2);
                     const bool real = call.choice(0, {"ASCii", "REAL"}) == 1;
                     if (call.parameter(1) != nullptr) {
                         if (!real) throw ScpiError{-224, "ASCii takes no length"};
                         if (call.whole(1, {64, 64, 64}, "the length") != 64)
                             throw ScpiError{-224, "REAL takes 64 bits only"};
                     }
                     s.realFormat_ = real;
                 }),
            node("FORMat BORDer",
                 [](Call& call) {
                     if (call.query()) {
                         call.expect(0, 0);
                         call.reply(call.session.swapped_ ? "SWAP" : "NORM");
                         return;
                     }
                     call.expect(1, 1);
                     call.session.swapped_ = call.choice(0, {"NORMal", "SWAPped"}) == 1;
                 }),

            setting(
                "[SENSe] CHANnel", {0, 7, 0}, "the channel",
                [](ScpiInstrument& i, int v) { i.setChannel(v); },
                [](const InstrumentSettings& s) { return s.channel; }),
            setting(
                "[SENSe] CODE", {0, 15, 0}, "the control code",
                [](ScpiInstrument& i, int v) { i.setExtCode(v); },
                [](const InstrumentSettings& s) { return s.extCode; }),
            setting(
                "[SENSe] GAIN", {1, HIGHEST_GAIN, 1}, "the gain",
                [](ScpiInstrument& i, int v) { i.setGain(v); },
                [](const InstrumentSettings& s) { return s.gain; }),
            node("[SENSe] VOLTage [DC] RANGe POLarity",
                 [](Call& call) {
                     if (call.query()) {
                         call.expect(0, 0);
                         call.reply(call.instrument().settings().bipolar ? "BIP" : "UNIP");
                         return;
                     }
                     call.expect(1, 1);
                     call.instrument().setBipolar(call.choice(0, {"BIPolar", "UNIPolar"}) == 0);
                 }),
            node("[SENSe] VOLTage [DC] RANGe [UPPer]",
                 [](Call& call) {
                     if (call.query()) {
                         if (call.limitQuery(RANGE_LIMITS)) return;
                         call.expect(0, 0);
                         call.reply(numberText(rangeOfGain(call.instrument().settings().gain)));
                         return;
                     }
                     call.expect(1, 1);
                     call.instrument().setGain(
                         gainForRange(call.number(0, RANGE_LIMITS, "V", "the range")));
                 }),
            setting(
                "[SENSe] WORDlength", {16, 24, 24}, "the word length",
                [](ScpiInstrument& i, int v) { i.setWordLength(v); },
                [](const InstrumentSettings& s) { return s.wordBits; }),
            node("[SENSe] SRATe",
                 [](Call& call) {
                     const Limits limits{10.0, 1027.0, 10.0};
                     if (call.query()) {
                         if (call.limitQuery(limits)) return;
                         call.expect(0, 0);
                         call.reply(numberText(call.instrument().settings().sampleRateHz));
                         return;
                     }
                     call.expect(1, 1);
                     call.instrument().setSampleRate(
                         call.number(0, limits, "HZ", "the sample rate"));
                 }),
            setting(
                "[SENSe] AVERage COUNt", {1, 32768, 1}, "the averaging",
                [](ScpiInstrument& i, int v) { i.setAveraging(v); },
                [](const InstrumentSettings& s) { return s.averaging; }),
            setting(
                "[SENSe] FILTer [INDex]", {0, 2, 0}, "the filter",
                [](ScpiInstrument& i, int v) { i.setFilter(v); },
                [](const InstrumentSettings& s) { return s.filter; }),
            node("[SENSe] FILTer CATalog",
                 [](Call& call) {
                     queryOnly(call);
                     call.expect(0, 0);
                     std::string list;
                     for (const std::string& label : call.instrument().settings().filterLabels)
                         list += (list.empty() ? "" : ",") + quoted(trimmed(label));
                     call.reply(list);
                 }),
            onOff(
                "[SENSe] STANdby", [](ScpiInstrument& i, bool v) { i.setStandby(v); },
                [](const InstrumentSettings& s) { return s.standby; }),
            node("[SENSe] DIGital [DATA]",
                 [](Call& call) {
                     queryOnly(call);
                     call.expect(0, 0);
                     call.reply(std::to_string(call.instrument().readInputs()));
                 }),
            node("SOURce DIGital [DATA]",
                 [](Call& call) {
                     const Limits limits{0, 255, 0};
                     if (call.query()) {
                         if (call.limitQuery(limits)) return;
                         call.expect(0, 0);
                         const auto code = call.instrument().settings().outputCode;
                         if (!code) throw ScpiError{-230, "no output code has been sent"};
                         call.reply(std::to_string(*code));
                         return;
                     }
                     call.expect(1, 1);
                     call.instrument().setOutput(call.whole(0, limits, "the output code"));
                 }),
            node("SOURce# VOLTage [LEVel] [IMMediate] [AMPLitude]",
                 [](Call& call) {
                     const InstrumentSettings settings = call.instrument().settings();
                     const int output = call.suffixes.front();
                     if (output < 1 || output > static_cast<int>(settings.dacVolts.size())) {
                         throw ScpiError{-114, "the DAC outputs are SOURce1 to SOURce" +
                                                   std::to_string(settings.dacVolts.size())};
                     }
                     const Limits limits{
                         settings.dacLowestVolts, settings.dacHighestVolts,
                         std::clamp(0.0, settings.dacLowestVolts, settings.dacHighestVolts)};
                     if (call.query()) {
                         if (call.limitQuery(limits)) return;
                         call.expect(0, 0);
                         call.reply(
                             numberText(settings.dacVolts[static_cast<std::size_t>(output - 1)]));
                         return;
                     }
                     call.expect(1, 1);
                     call.instrument().setDac(output, call.number(0, limits, "V", "the volts"));
                 }),
            node("CALibration OFFSet",
                 [](Call& call) {
                     commandOnly(call);
                     call.expect(0, 0);
                     call.instrument().calibrate(CalibrationKind::Offset);
                 }),
            node("CALibration FULLscale",
                 [](Call& call) {
                     commandOnly(call);
                     call.expect(0, 0);
                     call.instrument().calibrate(CalibrationKind::FullScale);
                 }),
            node("CALibration [SYSTem]",
                 [](Call& call) {
                     commandOnly(call);
                     call.expect(0, 0);
                     call.instrument().calibrate(CalibrationKind::System);
                 }),
            node("CALibration DUE",
                 [](Call& call) {
                     queryOnly(call);
                     call.expect(0, 0);
                     call.reply(call.instrument().settings().calibrationDue ? "1" : "0");
                 }),

            node("ROUTe SCAN",
                 [](Call& call) {
                     S& s = call.session;
                     if (call.query()) {
                         call.expect(0, 0);
                         call.reply(channelListText(s.scan_.channels));
                         return;
                     }
                     call.expect(1, 1);
                     if (call.parameter(0)->kind != ScpiParameter::Kind::ChannelList)
                         throw ScpiError{-104, "a channel list, (@100:103,200)"};
                     s.scan_.channels = channelList(call.parameter(0)->text);
                 }),
            node("ROUTe SCAN TYPE",
                 [](Call& call) {
                     S& s = call.session;
                     if (call.query()) {
                         call.expect(0, 0);
                         call.reply(s.scan_.kind == ScanKind::Single   ? "SING"
                                    : s.scan_.kind == ScanKind::Normal ? "NORM"
                                                                       : "SCAL");
                         return;
                     }
                     call.expect(1, 1);
                     static constexpr ScanKind KINDS[] = {ScanKind::Single, ScanKind::Normal,
                                                          ScanKind::SelfCalibration};
                     s.scan_.kind = KINDS[call.choice(0, {"SINGle", "NORMal", "SCALibration"})];
                 }),
            node("ROUTe SCAN INTerval",
                 [](Call& call) {
                     S& s = call.session;
                     if (call.query()) {
                         call.expect(0, 0);
                         call.reply(s.scan_.intervalSeconds ? numberText(*s.scan_.intervalSeconds)
                                                            : "DEF");
                         return;
                     }
                     call.expect(1, 1);
                     const ScpiParameter* p = call.parameter(0);
                     if (p->kind == ScpiParameter::Kind::Character &&
                         (p->text == "DEF" || p->text == "DEFAULT")) {
                         s.scan_.intervalSeconds.reset();
                         return;
                     }
                     if (p->kind == ScpiParameter::Kind::Character)
                         throw ScpiError{-224,
                                         "the interval's limits depend on the scan: a number "
                                         "or DEFault"};
                     const double seconds = call.number(0, {}, "S", "the interval");
                     if (!(seconds > 0.0)) throw ScpiError{-222, "the interval must be above 0 s"};
                     s.scan_.intervalSeconds = seconds;
                 }),
            node("ROUTe SCAN COUNt",
                 [](Call& call) {
                     const Limits limits{1, HIGHEST_SCANS, 1};
                     if (call.query()) {
                         if (call.limitQuery(limits)) return;
                         call.expect(0, 0);
                         call.reply(std::to_string(call.session.scan_.scans));
                         return;
                     }
                     call.expect(1, 1);
                     call.session.scan_.scans = call.whole(0, limits, "the scan count", true);
                 }),
            node("ROUTe SCAN STARt",
                 [](Call& call) {
                     commandOnly(call);
                     call.expect(0, 0);
                     S& s = call.session;
                     if (s.scan_.channels.empty())
                         throw ScpiError{-221, "no scan channels: ROUTe:SCAN (@...) first"};
                     if (s.scan_.kind == ScanKind::Single &&
                         (s.scan_.channels.size() != 1 ||
                          s.scan_.channels[0].fromCode != s.scan_.channels[0].toCode))
                         throw ScpiError{-221, "a single scan takes one channel and one code"};
                     call.instrument().startScan(s.scan_);
                     s.scanStarted_ = true;
                 }),
            node("ROUTe SCAN STOP",
                 [](Call& call) {
                     commandOnly(call);
                     call.expect(0, 0);
                     if (!call.instrument().scanState().running)
                         throw ScpiError{-221, "no scan is running"};
                     call.instrument().stopScan();
                 }),
            node("ROUTe SCAN STATe",
                 [](Call& call) {
                     queryOnly(call);
                     call.expect(0, 0);
                     call.reply(call.instrument().scanState().running ? "1" : "0");
                 }),
            node("ROUTe SCAN OUTCome",
                 [](Call& call) {
                     queryOnly(call);
                     call.expect(0, 0);
                     const ScanState state = call.instrument().scanState();
                     call.reply(quoted(state.running ? "running" : state.outcome) + "," +
                                std::to_string(state.read));
                 }),
            node("ROUTe SCAN POINts",
                 [](Call& call) {
                     queryOnly(call);
                     call.expect(0, 0);
                     call.reply(std::to_string(call.instrument().scanValues(0).size()));
                 }),
            node("ROUTe SCAN DATA",
                 [](Call& call) {
                     queryOnly(call);
                     call.expect(0, 1);
                     std::size_t from = 0;
                     if (call.parameter(0)) {
                         from = static_cast<std::size_t>(
                             call.whole(0, {0, 1e9, 0}, "the first record", true));
                     }
                     std::vector<double> flat;
                     for (const ScanValue& value : call.instrument().scanValues(from)) {
                         flat.insert(flat.end(), {static_cast<double>(value.scan),
                                                  static_cast<double>(value.channel),
                                                  static_cast<double>(value.extCode), value.volts});
                     }
                     call.reply(call.session.values(flat));
                 }),
        };
        return commands;
    }
};

ScpiSession::ScpiSession(ScpiInstrument& instrument) : instrument_(instrument) {}

void ScpiSession::receive(std::string message) {
    messages_.push_back(std::move(message));
}

void ScpiSession::pushError(int code, std::string detail) {
    if (code <= -100 && code > -200)
        esr_ |= ESR_COMMAND_ERROR;
    else if (code <= -200 && code > -300)
        esr_ |= ESR_EXECUTION_ERROR;
    else if (code <= -400 && code > -500)
        esr_ |= ESR_QUERY_ERROR;
    else
        esr_ |= ESR_DEVICE_ERROR;
    if (errors_.size() >= SCPI_ERROR_QUEUE_LENGTH) {
        errors_.back() = ScpiError{-350, {}};
        return;
    }
    if (errors_.size() == SCPI_ERROR_QUEUE_LENGTH - 1) {
        errors_.push_back(ScpiError{-350, {}});
        return;
    }
    errors_.push_back(ScpiError{code, std::move(detail)});
}

void ScpiSession::unterminated(std::string_view partial) {
    if (partial.find('?') != std::string_view::npos)
        pushError(-420, "the message ended without its line feed");
}

void ScpiSession::tooLong(std::size_t limit) {
    pushError(-223, "a message is at most " + std::to_string(limit) + " bytes; it was dropped");
}

void ScpiSession::responsesDropped() {
    pushError(-410, "responses not read were dropped for new commands");
}

void ScpiSession::readingTaken(double volts) {
    if (memory_.size() >= SCPI_DATA_MEMORY) memory_.pop_front();
    memory_.push_back(volts);
}

bool ScpiSession::busy() {
    return instrument_.scanState().running;
}

void ScpiSession::updateConditions() {
    const ScanState scan = instrument_.scanState();
    const int operation =
        (scan.running ? OPERATION_MEASURING : 0) | (armed_ ? OPERATION_WAITING_FOR_TRIGGER : 0);
    operation_.event |= operation & ~operation_.condition;
    operation_.condition = operation;
    const int questionable = instrument_.settings().calibrationDue ? QUESTIONABLE_CALIBRATION : 0;
    questionable_.event |= questionable & ~questionable_.condition;
    questionable_.condition = questionable;
}

int ScpiSession::statusByte() {
    updateConditions();
    int stb = 0;
    if (!errors_.empty()) stb |= STB_ERROR_QUEUE;
    if ((questionable_.event & questionable_.enable) != 0) stb |= STB_QUESTIONABLE;
    if ((esr_ & ese_) != 0) stb |= STB_EVENT_STATUS;
    if ((operation_.event & operation_.enable) != 0) stb |= STB_OPERATION;
    if ((stb & sre_) != 0) stb |= STB_SERVICE_REQUEST;
    return stb;
}

void ScpiSession::takeReadings(int count) {
    std::vector<double> taken;
    taken.reserve(static_cast<std::size_t>(count));
    fetched_.reset();
    for (int i = 0; i < count; ++i) taken.push_back(instrument_.measure());
    fetched_ = std::move(taken);
}

std::string ScpiSession::values(const std::vector<double>& values) const {
    if (!realFormat_) {
        std::string text;
        text.reserve(values.size() * 14);
        for (const double value : values) {
            if (!text.empty()) text.push_back(',');
            text += numberText(value);
        }
        return text;
    }
    // A definite-length block: '#', the digits of the length, the length,
    // then the doubles, most significant byte first unless swapped.
    std::string bytes(values.size() * 8, '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &values[i], 8);
        for (int b = 0; b < 8; ++b) {
            const int shift = swapped_ ? 8 * b : 8 * (7 - b);
            bytes[i * 8 + static_cast<std::size_t>(b)] = static_cast<char>((bits >> shift) & 0xFF);
        }
    }
    const std::string length = std::to_string(bytes.size());
    return "#" + std::to_string(length.size()) + length + bytes;
}

void ScpiSession::resetSession() {
    busTrigger_ = false;
    sampleCount_ = 1;
    armed_ = false;
    fetched_.reset();
    realFormat_ = false;
    swapped_ = false;
    scan_ = ScanRequest{};
}

bool ScpiSession::runUnit(Running& running, const ScpiUnit& unit) {
    // A message waits at *OPC? or *WAI while an operation (a scan) runs.
    if (unit.common && unit.header.size() == 1 &&
        ((unit.header[0].name == "OPC" && unit.query) ||
         (unit.header[0].name == "WAI" && !unit.query)) &&
        busy()) {
        return false;
    }
    std::vector<ScpiMnemonic> header = unit.header;
    if (!unit.common && !unit.absolute)
        header.insert(header.begin(), running.path.begin(), running.path.end());
    const Command* found = nullptr;
    std::vector<int> suffixes;
    for (const Command& command : ScpiCommands::all()) {
        if (command.common != unit.common) continue;
        suffixes.clear();
        if (headerMatches(command.nodes, 0, header, 0, suffixes)) {
            found = &command;
            break;
        }
    }
    if (found == nullptr) {
        std::string text = unit.common ? "*" : "";
        for (std::size_t i = 0; i < header.size(); ++i) {
            text += (i ? ":" : "") + header[i].name;
            if (header[i].suffix) text += std::to_string(*header[i].suffix);
        }
        throw ScpiError{-113, text + (unit.query ? "?" : "")};
    }
    if (!unit.common) running.path.assign(header.begin(), header.end() - 1);
    Call call{*this, unit, suffixes, running.responses};
    try {
        found->run(call);
    } catch (const ValueRefused& refusal) {
        throw ScpiError{-222, trimmed(refusal.message)};
    } catch (const InstrumentBusy& busyNow) {
        throw ScpiError{busyNow.notSignedOn ? 301 : -221, trimmed(busyNow.message)};
    } catch (const ExchangeFailure& failure) {
        throw ScpiError{300, trimmed(failure.message)};
    }
    return true;
}

bool ScpiSession::work(std::string& replies) {
    for (;;) {
        if (!current_) {
            if (scanStarted_ && !busy()) {
                scanStarted_ = false;
                const ScanState scan = instrument_.scanState();
                if (scan.failed) pushError(302, scan.outcome);
            }
            if (opcArmed_ && !busy()) {
                opcArmed_ = false;
                esr_ |= ESR_OPERATION_COMPLETE;
            }
            if (messages_.empty()) return false;
            Running running;
            running.message = readProgramMessage(messages_.front());
            messages_.pop_front();
            current_ = std::move(running);
        }
        Running& running = *current_;
        bool stopped = false;
        while (running.next < running.message.units.size()) {
            try {
                if (!runUnit(running, running.message.units[running.next])) return true;
            } catch (const ScpiError& error) {
                pushError(error.code, error.detail);
                // A command error ends the message; the others only the unit.
                if (error.code <= -100 && error.code > -200) {
                    stopped = true;
                    break;
                }
            }
            ++running.next;
        }
        if (!stopped && running.message.error)
            pushError(running.message.error->code, running.message.error->detail);
        if (!running.responses.empty()) {
            for (std::size_t i = 0; i < running.responses.size(); ++i) {
                if (i) replies.push_back(';');
                replies += running.responses[i];
            }
            replies.push_back('\n');
        }
        current_.reset();
    }
}

}  // namespace kvtool
