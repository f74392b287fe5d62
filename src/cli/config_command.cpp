// kvtool36 config show | set NAME VALUE: the stored settings by name, and one
// of them changed within the limits the screens set it in, written by the
// screens' own writer and replaced atomically. Needs no module.
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/subcommand_run.h"
#include "config/config_text.h"
#include "config/configuration.h"
#include "core/baud_rates.h"
#include "core/derived_settings.h"
#include "core/session_state.h"
#include "files/atomic_replace.h"
#include "module/module_settings.h"
#include "module/scan_codes.h"
#include "module/scan_engine.h"
#include "module/scan_interval_limits.h"
#include "module/setting_frames.h"

namespace kvtool {

namespace {

constexpr int SCAN_CHANNELS = 6;
constexpr int HIGHEST_SINGLE_CHANNEL = SCAN_CHANNELS - 1;
constexpr int FILTER_HZ[] = {4, 40, 400};
constexpr const char* SCAN_TYPES[] = {"single", "normal", "self-calibration"};
constexpr int SELF_CALIBRATION_TYPE = 2;

// Being noreturn lets helpers such as choice end in a call to it without a return value of their
// own.
[[noreturn]] void refuse(const std::string& name, const std::string& limits,
                         const std::string& value) {
    throw SettingRefused{{name + " must be " + limits + ", not '" + value + "'"}};
}

// A finite decimal number, or the refusal with `limits`.
double decimalNumber(const std::string& name, const std::string& value, const std::string& limits) {
    char* end = nullptr;
    // strtod reports overflow through errno and never clears it, so a stale ERANGE from an earlier
    // call would otherwise refuse a good number.
    errno = 0;
    const double number = std::strtod(value.c_str(), &end);
    // The end pointer must reach the end of the text, so "12abc" and "12 " are refused. Texts such
    // as "inf" and "nan" parse completely and are caught by the isfinite test.
    if (value.empty() || end != value.c_str() + value.size() || errno == ERANGE ||
        !std::isfinite(number)) {
        refuse(name, limits, value);
    }
    return number;
}

// A whole number within low..high, or the refusal with those limits.
int wholeNumber(const std::string& name, const std::string& value, int low, int high) {
    const std::string limits =
        "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    const double number = decimalNumber(name, value, limits);
    // The test is on the value, not the spelling: "1e2" is taken as 100 and "2.5" is refused. It
    // also keeps the cast below within the range of int.
    if (number != std::floor(number) || number < low || number > high) {
        refuse(name, limits, value);
    }
    return static_cast<int>(number);
}

// A finite number, for the protocol layer to check against its limits.
double number(const std::string& name, const std::string& value) {
    return decimalNumber(name, value, "a number");
}

// One of `choices`, by its text: its index.
template <typename Choices>
int choice(const std::string& name, const std::string& value, const Choices& choices,
           const std::string& limits) {
    // Callers store or compare the returned position, so the order of the choices is part of the
    // meaning and must match the stored codes.
    int index = 0;
    for (const auto& text : choices) {
        if (value == text) return index;
        ++index;
    }
    refuse(name, limits, value);
}

// The high part is the first control code and the low part the last. A pair that runs backwards
// marks a skipped channel, so 3 and 7 show as "3-7" but 7 and 3 as "off".
std::string scanChannelText(std::int16_t code) {
    const ScanCode parts = splitScanCode(code);
    if (parts.high > parts.low) return "off";
    return std::to_string(parts.high) + "-" + std::to_string(parts.low);
}

// "FROM-TO" (control codes, FROM <= TO) or "off".
std::int16_t scanChannelCode(const std::string& name, const std::string& value) {
    const std::string limits = "FROM-TO with control codes 0 to 15, FROM <= TO, or off";
    if (value == "off") return joinScanCode(SKIPPED_START, SKIPPED_END);
    const auto dash = value.find('-');
    // A single code still needs both ends, as in "3-3"; a bare "3" and a leading dash as in "-3"
    // are refused.
    if (dash == std::string::npos || dash == 0) refuse(name, limits, value);
    const std::string from = value.substr(0, dash);
    const std::string to = value.substr(dash + 1);
    const auto code = [&](const std::string& text) {
        // The order of these tests matters: stoi is reached only with one or two digits, so it can
        // neither throw nor overflow. A second dash, as in "3-5-7", leaves "5-7" as the end and
        // fails the digit test.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
            text.size() > 2 || std::stoi(text) > HIGHEST_EXT_CODE) {
            refuse(name, limits, value);
        }
        return std::stoi(text);
    };
    const int first = code(from);
    const int last = code(to);
    // A reversed pair such as "7-3" must not be stored, because scanChannelText would show it as
    // "off".
    if (last < first) refuse(name, limits, value);
    return joinScanCode(first, last);
}

void setScanInterval(SessionState& state, const std::string& value) {
    const std::string name = "scan_interval";
    deriveChannelPoints(state);
    if (state.pointsPerScan == 0) {
        throw SettingRefused{{"scan_interval needs scan channels first: no data points are set"}};
    }
    const ScanIntervalLimits limits = scanIntervalLimits(state);
    if (limits.minInterval > limits.maxInterval) {
        throw SettingRefused{{"no scan_interval fits this scan: lower the averaging first"}};
    }
    const std::string range = scanIntervalRangeText(limits);
    const double seconds = decimalNumber(name, value, range);
    if (!storeScanInterval(state, seconds, limits)) refuse(name, range, value);
}

// One stored setting: its name, how `config show` writes it and how
// `config set` takes it, with the limits the screens set it in.
struct Setting {
    // The setter changes only the state it is given and reports a bad value by throwing; loading
    // and saving are left to setSetting.
    std::string name;
    std::function<std::string(const SessionState&)> show;
    std::function<void(SessionState&, const std::string& name, const std::string&)> set;
};

std::vector<Setting> settings() {
    std::vector<Setting> all = {
        {"port", [](const SessionState& s) { return s.portName; },
         [](SessionState& s, const std::string& name, const std::string& value) {
             s.portName = choice(name, value, std::array{"COM1:", "COM2:"}, "COM1: or COM2:") == 0
                              ? "COM1:"
                              : "COM2:";
         }},
        {"baud_rate", [](const SessionState& s) { return std::to_string(baudRateOf(s)); },
         [](SessionState& s, const std::string& name, const std::string& value) {
             std::array<std::string, BAUD_RATES.size()> rates;
             for (std::size_t i = 0; i < rates.size(); ++i)
                 rates[i] = std::to_string(BAUD_RATES[i]);
             s.baudIndex = static_cast<std::int16_t>(
                 choice(name, value, rates, "9600, 4800, 2400, 1200, 600 or 300"));
         }},
        {"input_buffer_size",
         [](const SessionState& s) { return std::to_string(s.inputBufferSize); },
         [](SessionState& s, const std::string& name, const std::string& value) {
             s.inputBufferSize = static_cast<std::int16_t>(wholeNumber(name, value, 1, 32767));
         }},
        {"channel", [](const SessionState& s) { return std::to_string(s.channel); },
         [](SessionState& s, const std::string& name, const std::string& value) {
             storeChannel(s, number(name, value));
         }},
        {"control_code", [](const SessionState& s) { return std::to_string(s.extCode); },
         [](SessionState& s, const std::string& name, const std::string& value) {
             storeExtCode(s, number(name, value));
         }},
        {"gain", [](const SessionState& s) { return std::to_string(s.gain); },
         [](SessionState& s, const std::string& name, const std::string& value) {
             const double gain = number(name, value);
             // The pair is checked whichever of the two is set last.
             if (s.scanType == SELF_CALIBRATION_TYPE && gain != 1) {
                 throw SettingRefused{
                     {"the gain must be 1 while the scan type stored is "
                      "self-calibration, not " +
                      value + " (config set scan_type normal or single first)"}};
             }
             storeGain(s, gain);
         }},
        {"averaging", [](const SessionState& s) { return scriptNumber(s.averagingFactor); },
         [](SessionState& s, const std::string& name, const std::string& value) {
             storeAveraging(s, number(name, value));
         }},
        {"filter_hz",
         [](const SessionState& s) {
             const int index = s.filterIndex;
             return index >= 0 && index < 3 ? std::to_string(FILTER_HZ[index]) : std::string();
         },
         [](SessionState& s, const std::string& name, const std::string& value) {
             storeFilter(s, choice(name, value, std::array{"4", "40", "400"}, "4, 40 or 400"));
         }},
        {"polarity",
         [](const SessionState& s) {
             return std::string(s.polarityCode == POLARITY_UNIPOLAR ? "unipolar" : "bipolar");
         },
         [](SessionState& s, const std::string& name, const std::string& value) {
             s.polarityCode =
                 choice(name, value, std::array{"bipolar", "unipolar"}, "bipolar or unipolar") == 0
                     ? POLARITY_BIPOLAR
                     : POLARITY_UNIPOLAR;
         }},
        {"word_length",
         [](const SessionState& s) {
             return std::string(s.wordLengthFlag == WORD_LENGTH_16_FLAG ? "16" : "24");
         },
         [](SessionState& s, const std::string& name, const std::string& value) {
             storeWordLength(s, number(name, value));
         }},
        {"sample_rate_hz", [](const SessionState& s) { return scriptNumber(s.sampleRate); },
         [](SessionState& s, const std::string& name, const std::string& value) {
             // the rate its code gives, as the screen stores it
             storeSampleRate(s, number(name, value));
         }},
        {"scan_type",
         [](const SessionState& s) {
             const int type = s.scanType;
             return type >= 0 && type < 3 ? std::string(SCAN_TYPES[type]) : std::string();
         },
         [](SessionState& s, const std::string& name, const std::string& value) {
             const int type = choice(name, value, SCAN_TYPES, "single, normal or self-calibration");
             if (type == SELF_CALIBRATION_TYPE && s.gain != 1) {
                 throw SettingRefused{{"a self-calibration scan needs gain 1; the gain stored is " +
                                       std::to_string(s.gain)}};
             }
             s.scanType = static_cast<std::int16_t>(type);
         }},
        {"single_channel",
         [](const SessionState& s) {
             const ScanCode code = splitScanCode(s.singleChannelCode);
             return std::to_string(code.high) + ":" + std::to_string(code.low);
         },
         [](SessionState& s, const std::string& name, const std::string& value) {
             const std::string limits = "CHANNEL:CODE with a channel from 0 to " +
                                        std::to_string(HIGHEST_SINGLE_CHANNEL) +
                                        " and a control code from 0 to 15";
             const auto colon = value.find(':');
             if (colon == std::string::npos) refuse(name, limits, value);
             try {
                 const int channel =
                     wholeNumber(name, value.substr(0, colon), 0, HIGHEST_SINGLE_CHANNEL);
                 const int code = wholeNumber(name, value.substr(colon + 1), 0, HIGHEST_EXT_CODE);
                 s.singleChannelCode = joinScanCode(channel, code);
             } catch (const SettingRefused&) {
                 refuse(name, limits, value);
             }
         }},
    };
    for (int channel = 0; channel < SCAN_CHANNELS; ++channel) {
        const auto index = static_cast<std::size_t>(channel);
        all.push_back(
            {"scan_channel_" + std::to_string(channel),
             [index](const SessionState& s) { return scanChannelText(s.channelCodes[index]); },
             [index](SessionState& s, const std::string& name, const std::string& value) {
                 s.channelCodes[index] = scanChannelCode(name, value);
             }});
    }
    all.push_back({"scan_interval",
                   [](const SessionState& s) { return intervalText(s.scanInterval); },
                   [](SessionState& s, const std::string&, const std::string& value) {
                       setScanInterval(s, value);
                   }});
    return all;
}

std::string settingNames(const std::vector<Setting>& all) {
    std::string names;
    for (const Setting& setting : all) names += (names.empty() ? "" : ", ") + setting.name;
    return names;
}

int showSettings(SubcommandRun& run) {
    // What is shown is what the other subcommands run with: a file that is
    // there but cannot be used is refused, not shown as the defaults.
    const std::string& path = run.session.configPath;
    initialiseSessionState(run.session.state);
    const ConfigurationLoad load = loadConfigurationFile(path, run.session.state);
    if (load.file != ConfigurationFile::Read &&
        (load.file != ConfigurationFile::Missing || run.session.configNamed)) {
        throw ConfigurationRefused{{configurationRefusal(path, load)}};
    }
    if (load.file == ConfigurationFile::Missing) {
        run.err << configurationDefaultsNote(path, load) << "\n";
    }
    for (const Setting& setting : settings()) {
        run.out << setting.name << " " << setting.show(run.session.state) << "\n";
    }
    return SUBCOMMAND_DONE;
}

int setSetting(SubcommandRun& run) {
    const std::string& name = run.arguments[1];
    const std::string& value = run.arguments[2];
    const std::vector<Setting> all = settings();
    const Setting* setting = nullptr;
    for (const Setting& candidate : all) {
        if (candidate.name == name) setting = &candidate;
    }
    if (setting == nullptr) {
        throw SettingRefused{
            {"there is no setting '" + name + "'; the settings are " + settingNames(all)}};
    }

    // The file as it stands, or the defaults where there is none yet; a file
    // that cannot be used is left for the operator to put right, not
    // replaced by the defaults.
    const std::string& path = run.session.configPath;
    SessionState& state = run.session.state;
    initialiseSessionState(state);
    const ConfigurationLoad load = loadConfigurationFile(path, state);
    if (load.file != ConfigurationFile::Read && load.file != ConfigurationFile::Missing) {
        throw ConfigurationRefused{{configurationRefusal(path, load)}};
    }
    // A value as `config show` prints it leaves the field as stored: a
    // script that gives back what it read changes nothing.
    try {
        if (setting->show(state) != value) setting->set(state, name, value);
    } catch (const ValueRefused& refusal) {
        throw SettingRefused{{refusal.message}};
    }
    applyDerivedSettings(state);
    if (int error = 0; !replaceFileAtomically(path, formatConfiguration(state), &error)) {
        run.err << "kvtool36: unable to save " << path << ": " << std::strerror(error)
                << " (the file is as it was)\n";
        return SUBCOMMAND_FAILED;
    }
    // As stored: a sample rate on its code, an interval on the clock grid.
    run.out << name << " " << setting->show(state) << "\n";
    run.out.flush();
    return SUBCOMMAND_DONE;
}

}  // namespace

int runConfigCommand(SubcommandRun& run) {
    const std::string usage = "config show | config set NAME VALUE";
    // Tested before anything reads arguments[0], which does not exist on an empty list.
    if (run.arguments.empty()) throw UsageError{{"usage: kvtool36 " + usage}};
    if (run.arguments[0] == "show") {
        // The count includes the word show itself; set with its name and value makes three.
        expectArgumentCount(run, 1, usage);
        return showSettings(run);
    }
    if (run.arguments[0] == "set") {
        expectArgumentCount(run, 3, usage);
        return setSetting(run);
    }
    throw UsageError{{"config show or config set NAME VALUE, not '" + run.arguments[0] + "'"}};
}

}  // namespace kvtool
