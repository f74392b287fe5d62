#include "sim/sim_options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace kvtool {

namespace {

// A bipolar 24-bit count: 10 V over 2^24.
constexpr double BIPOLAR_VOLTS_PER_COUNT = 10.0 / 16777216.0;

// Accepts text only if all of it is one decimal number within low..high, both included. from_chars
// skips no spaces and takes no plus sign, and it reports empty text and overflow as errors. The
// end check refuses trailing characters, as in "12x".
std::optional<long> wholeNumber(const std::string& text, long low, long high) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> realNumber(const std::string& text) {
    // For empty text strtod would stop where it started, which is also the end, so the check below
    // would pass and yield 0.
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so "1.5V" ends early and is refused.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

// REPLY: a token 0..255 or baud, mode, test, record-start, record-end.
std::optional<int> replyKey(const std::string& text) {
    // The names are compared exactly, case included, before the text is tried as a token number.
    if (text == "baud") return REPLY_TO_BAUD_INDEX;
    if (text == "mode") return REPLY_TO_MODE_FRAMES;
    if (text == "test") return REPLY_TO_TEST_BYTE;
    if (text == "record-start") return REPLY_TO_RECORD_START;
    if (text == "record-end") return REPLY_TO_RECORD_END;
    if (const auto token = wholeNumber(text, 0, 255)) return static_cast<int>(*token);
    return std::nullopt;
}

// "REPLY=VALUE[@N]" for a fault; `value` parsed by the caller.
struct FaultText {
    int replyTo = 0;
    std::string value;
    // Stays 1 without an @N, which selects the first matching reply; 0 selects every one.
    int occurrence = 1;
};

// Cuts the text from the right: "129=2@3" first gives up "@3" as the occurrence, then splits into
// key 129 and value "2". The value stays text because its meaning depends on the option, and a
// missing one is left empty for the caller to accept or refuse.
std::optional<FaultText> faultText(const std::string& text) {
    FaultText fault;
    std::string rest = text;
    if (const auto at = rest.find('@'); at != std::string::npos) {
        const auto occurrence = wholeNumber(rest.substr(at + 1), 0, 1000000);
        if (!occurrence) return std::nullopt;
        fault.occurrence = static_cast<int>(*occurrence);
        rest = rest.substr(0, at);
    }
    const auto equals = rest.find('=');
    // Without an equals sign, equals is npos and substr returns the whole text, so "test" alone is
    // a valid key.
    const auto key = replyKey(rest.substr(0, equals));
    if (!key) return std::nullopt;
    fault.replyTo = *key;
    if (equals != std::string::npos) fault.value = rest.substr(equals + 1);
    return fault;
}

// A noise level: counts, or volts with their unit.
std::optional<double> noiseCounts(const std::string& text) {
    static const std::pair<const char*, double> UNITS[] = {
        {"uV", 1e-6}, {"\u00b5V", 1e-6}, {"mV", 1e-3}, {"V", 1.0}};
    for (const auto& [unit, volts] : UNITS) {
        const std::string suffix(unit);
        if (text.size() > suffix.size() &&
            text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
            const auto value = realNumber(text.substr(0, text.size() - suffix.size()));
            if (!value) return std::nullopt;
            return *value * volts / BIPOLAR_VOLTS_PER_COUNT;
        }
    }
    return realNumber(text);
}

}  // namespace

bool takeSignalOption(const std::string& option, const std::string& value, SignalModel& signal,
                      std::string& error) {
    if (option == "--noise") {
        const auto counts = noiseCounts(value);
        if (!counts || !(*counts >= 0) || !std::isfinite(*counts)) {
            error = "bad value for --noise: " + value;
        } else {
            signal.noiseCounts = *counts;
        }
        return true;
    }
    if (option == "--sine") {
        const auto colon = value.find(':');
        const auto hz =
            colon == std::string::npos ? std::nullopt : realNumber(value.substr(0, colon));
        const auto volts =
            colon == std::string::npos ? std::nullopt : realNumber(value.substr(colon + 1));
        if (!hz || !volts || !(*hz >= 0) || !(*volts >= 0) || !std::isfinite(*hz) ||
            !std::isfinite(*volts)) {
            error = "bad value for --sine: " + value;
        } else {
            signal.sineHz = *hz;
            signal.sineVolts = *volts;
        }
        return true;
    }
    return false;
}

std::string signalOptionsUsage() {
    return "  --noise LEVEL           noise at gain 1, 10 Hz, 4 Hz filter: 24-bit counts,\n"
           "                          or volts with their unit (5uV, 0.02mV)\n"
           "  --sine HZ:VOLTS         a test sine of that frequency and amplitude on\n"
           "                          channels 0..5, on top of their voltage and the noise\n";
}

std::string simUsage() {
    return "usage: kv36sim [options]\n"
           "Offers an emulated KV36 module on a pseudo-terminal; prints the device path\n"
           "as the first line and runs until interrupted (SIGINT or SIGTERM).\n"
           "\n"
           "  --link PATH             also make PATH a symbolic link to the device\n"
           "  --verbose               log every exchange to stderr\n"
           "  --help                  show this text and exit\n"
           "  --version               show the version and exit\n"
           "Signal:\n"
           "  --volts CH[:EXT]=V      input voltage of channel CH (0..7), every or one code\n" +
           signalOptionsUsage() +
           "  --digital-inputs N      the byte of the eight digital inputs (0..255)\n"
           "  --firmware-version N    the version byte (0..255)\n"
           "  --seed N                seed of the noise generator\n"
           "Faults (REPLY is a token 0..255 or baud, mode, test, record-start,\n"
           "record-end; @N: the N-th such reply, @0 every one; default the first):\n"
           "  --silent                never answer anything\n"
           "  --silent-after N        go silent after N exchanges\n"
           "  --vanish-after N        close the line after N exchanges\n"
           "  --no-reset-answer       never answer the reset byte\n"
           "  --no-reply REPLY[@N]    leave a reply out\n"
           "  --wrong-echo REPLY=B[@N]   send B in place of the reply's first byte\n"
           "  --error-code REPLY=C[@N]   send error code C in place of the reply\n"
           "  --late REPLY=SECONDS[@N]   send the reply late\n"
           "  --lose-byte REPLY=I[@N]    lose byte I (0 = first) of the reply\n"
           "  --extra-byte REPLY=B[@N]   send B after the reply\n";
}

std::string simVersion() {
    return std::string("kv36sim ") + KV_VERSION + "\n";
}

SimCommandLine parseSimCommandLine(const std::vector<std::string>& arguments) {
    SimCommandLine result;
    EmulatorOptions& emulator = result.host.emulator;
    const auto refuse = [&result](const std::string& message) {
        result.error = message;
        return result;
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--help" || option == "-h") {
            result.help = true;
            continue;
        }
        if (option == "--version") {
            result.version = true;
            continue;
        }
        if (option == "--verbose") {
            result.verbose = true;
            continue;
        }
        if (option == "--silent") {
            emulator.faults.silentAfterExchanges = 0;
            continue;
        }
        if (option == "--no-reset-answer") {
            emulator.faults.neverAnswerReset();
            continue;
        }
        if (i + 1 >= arguments.size()) return refuse("unknown option or missing value: " + option);
        const std::string& value = arguments[++i];
        const auto bad = [&]() { return refuse("bad value for " + option + ": " + value); };

        if (option == "--link") {
            result.host.linkPath = value;
        } else if (std::string why; takeSignalOption(option, value, emulator.signal, why)) {
            if (!why.empty()) return refuse(why);
        } else if (option == "--digital-inputs" || option == "--firmware-version") {
            const auto byte = wholeNumber(value, 0, 255);
            if (!byte) return bad();
            auto& field = option == "--digital-inputs" ? emulator.signal.digitalInputs
                                                       : emulator.signal.firmwareVersion;
            field = static_cast<std::uint8_t>(*byte);
        } else if (option == "--seed") {
            const auto seed = wholeNumber(value, 0, 0x7FFFFFFFL);
            if (!seed) return bad();
            emulator.noiseSeed = static_cast<std::uint64_t>(*seed);
        } else if (option == "--volts") {
            const auto equals = value.find('=');
            if (equals == std::string::npos) return bad();
            const std::string where = value.substr(0, equals);
            const auto volts = realNumber(value.substr(equals + 1));
            const auto colon = where.find(':');
            const auto channel = wholeNumber(where.substr(0, colon), 0, 7);
            if (!volts || !channel) return bad();
            if (colon == std::string::npos) {
                emulator.signal.setChannelVolts(static_cast<int>(*channel), *volts);
            } else {
                const auto ext = wholeNumber(where.substr(colon + 1), 0, 15);
                if (!ext) return bad();
                emulator.signal.volts[*channel][*ext] = *volts;
            }
        } else if (option == "--silent-after" || option == "--vanish-after") {
            const auto count = wholeNumber(value, 0, 100000000);
            if (!count) return bad();
            auto& field = option == "--silent-after" ? emulator.faults.silentAfterExchanges
                                                     : emulator.faults.vanishAfterExchanges;
            field = static_cast<int>(*count);
        } else if (option == "--no-reply" || option == "--wrong-echo" || option == "--error-code" ||
                   option == "--late" || option == "--lose-byte" || option == "--extra-byte") {
            const auto text = faultText(value);
            if (!text) return bad();
            ReplyFault fault;
            fault.replyTo = text->replyTo;
            fault.occurrence = text->occurrence;
            if (option == "--no-reply") {
                if (!text->value.empty()) return bad();
                fault.kind = ReplyFaultKind::Silent;
            } else if (option == "--late") {
                const auto delay = realNumber(text->value);
                if (!delay || *delay < 0) return bad();
                fault.kind = ReplyFaultKind::Late;
                fault.delaySeconds = *delay;
            } else {
                const auto number = wholeNumber(text->value, 0, 255);
                if (!number) return bad();
                if (option == "--lose-byte") {
                    fault.kind = ReplyFaultKind::LostByte;
                    fault.byteIndex = static_cast<int>(*number);
                } else {
                    fault.kind = option == "--wrong-echo"   ? ReplyFaultKind::WrongEcho
                                 : option == "--error-code" ? ReplyFaultKind::ErrorCode
                                                            : ReplyFaultKind::ExtraByte;
                    fault.value = static_cast<std::uint8_t>(*number);
                }
            }
            emulator.faults.replies.push_back(fault);
        } else {
            return refuse("unknown option: " + option);
        }
    }
    return result;
}

}  // namespace kvtool
