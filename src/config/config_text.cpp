#include "config/config_text.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/rate_arithmetic.h"
#include "numbers/number_form.h"

namespace kvtool {

namespace {

// The Ctrl-Z that DOS text files may end with. Reading stops at the first one, even in the middle
// of a line.
constexpr char END_OF_FILE_BYTE = 26;

// ---- Writing ---------------------------------------------------------------

void appendLine(std::string& out, std::initializer_list<std::string> values) {
    bool first = true;
    for (const std::string& value : values) {
        if (!first) out += ',';
        out += value;
        first = false;
    }
    // beginLine takes the same CR LF off again.
    out += "\r\n";
}

// ---- Reading ---------------------------------------------------------------

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Checks the number syntax and rewrites the text into the form from_chars
// takes: no leading "+", "e" as the exponent letter.
std::optional<std::string> normalisedNumber(std::string_view raw) {
    // "+1.5D3" becomes "1.5e3", while ".", "1e" and "1.5x" give nothing. The check also keeps out
    // "inf" and "nan", which from_chars would accept.
    std::string out;
    std::size_t at = 0;
    if (at < raw.size() && (raw[at] == '+' || raw[at] == '-')) {
        if (raw[at] == '-') out += '-';
        ++at;
    }
    // Digits on both sides of the point count together, so "5." and ".5" pass and a lone "." does
    // not.
    int mantissaDigits = 0;
    while (at < raw.size() && raw[at] >= '0' && raw[at] <= '9') {
        out += raw[at++];
        ++mantissaDigits;
    }
    if (at < raw.size() && raw[at] == '.') {
        out += raw[at++];
        while (at < raw.size() && raw[at] >= '0' && raw[at] <= '9') {
            out += raw[at++];
            ++mantissaDigits;
        }
    }
    if (mantissaDigits == 0) return std::nullopt;
    if (at < raw.size() && (raw[at] == 'E' || raw[at] == 'e' || raw[at] == 'D' || raw[at] == 'd')) {
        out += 'e';
        ++at;
        // A plus is kept here: from_chars refuses it only at the front of the number.
        if (at < raw.size() && (raw[at] == '+' || raw[at] == '-')) out += raw[at++];
        int exponentDigits = 0;
        while (at < raw.size() && raw[at] >= '0' && raw[at] <= '9') {
            out += raw[at++];
            ++exponentDigits;
        }
        if (exponentDigits == 0) return std::nullopt;
    }
    if (at != raw.size()) return std::nullopt;
    return out;
}

// Gives nothing when the value is outside the range of Real or when from_chars stops before the
// end of the text. The type decides the range: "1e39" fits a double but not a float.
template <typename Real>
std::optional<Real> parseReal(const std::string& number) {
    Real value{};
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    if (result.ec != std::errc() || result.ptr != number.data() + number.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> doubleValue(std::string_view raw) {
    const auto number = normalisedNumber(raw);
    if (!number) return std::nullopt;
    if (const auto value = parseReal<double>(*number)) return value;
    // The largest double, written with 16 digits, rounds up past the double
    // range; take it (and nothing further out) as the largest double again.
    constexpr long double LARGEST_WRITTEN = 1.797693134862316e308L;
    const auto wide = parseReal<long double>(*number);
    // Numbers too small for a double fail the first parse as well: 1e-400 gets here, and the test
    // against 1 keeps it from becoming the largest double. 1.8e308 is refused by the upper bound.
    if (!wide || std::fabs(*wide) < 1.0L || std::fabs(*wide) > LARGEST_WRITTEN) {
        return std::nullopt;
    }
    // Only the sign of the second argument is used, so it does not matter if the cast rounds to
    // infinity.
    return std::copysign(std::numeric_limits<double>::max(), static_cast<double>(*wide));
}

// Compares exactly, so 0, 3, 2.5 and negative values are refused. `largest` must leave room for
// one more doubling in an int: for 32768 the loop ends at 65536.
bool isPowerOfTwoUpTo(double value, int largest) {
    for (int power = 1; power <= largest; power *= 2) {
        if (value == power) return true;
    }
    return false;
}

// What a field may hold, and how a failure names it.
struct Rule {
    std::function<bool(double)> allows;
    std::string text;  // e.g. "0 to 7", "1, 2, 4 ... 128"
};

// Both ends are allowed. The check and its message are made from the same two numbers, so they
// cannot disagree.
Rule inRange(int low, int high) {
    return {[low, high](double value) { return value >= low && value <= high; },
            std::to_string(low) + " to " + std::to_string(high)};
}

// Walks the text line by line and value by value; every read stores into its
// field only when the value is there, is a number that fits and is allowed.
// The first failure is kept with its line, field and reason.
class FieldReader {
  public:
    // Without an end byte find gives npos, and substr then keeps the whole text. The reader holds
    // only views, so the caller's text must outlive it.
    explicit FieldReader(std::string_view text)
        : rest_(text.substr(0, text.find(END_OF_FILE_BYTE))) {}

    // Takes the next line; false when the text has no further line.
    bool beginLine() {
        // Counted before the check, so a missing line is reported under its own number, with field
        // 0 for the line as a whole.
        ++lineNumber_;
        field_ = 0;
        if (rest_.empty()) return fail("", "the line is missing");
        const std::size_t lineFeed = rest_.find('\n');
        line_ = rest_.substr(0, lineFeed);
        rest_ =
            lineFeed == std::string_view::npos ? std::string_view() : rest_.substr(lineFeed + 1);
        // A CR counts as part of the line end only in front of a line feed.
        if (lineFeed != std::string_view::npos && !line_.empty() && line_.back() == '\r') {
            line_.remove_suffix(1);
        }
        at_ = 0;
        // An empty line starts as not ended too, so its first value is the one reported as
        // missing.
        lineEnded_ = false;
        return true;
    }

    // True when the value just read was the last of its line.
    bool endLine() {
        // nextValue sets lineEnded_ when no comma followed the value. Otherwise the field count
        // moves on to name the first value too many: after six values and a comma the failure is
        // at field 7, with "more than its 6 values".
        if (lineEnded_) return true;
        ++field_;
        return fail("", "the line holds more than its " + std::to_string(field_ - 1) + " values");
    }

    // Fractions are accepted and rounded before the rule sees them. With 0 to 7, "2.5" is stored
    // as 2 and "7.4" as 7, while "7.5" becomes 8 and is refused.
    bool integer(std::int16_t& field, const char* name, const Rule& rule) {
        const auto raw = nextValue(name, false);
        if (!raw) return false;
        const auto number = normalisedNumber(*raw);
        if (!number) return fail(name, notANumber(*raw));
        const auto value = parseReal<long double>(*number);
        if (!value) return fail(name, outside(*raw, rule));
        const long double rounded = std::nearbyint(*value);  // halves to even
        // The 16-bit range is checked apart from the rule, because the cast below needs it
        // whatever the rule allows.
        if (rounded < -32768.0L || rounded > 32767.0L ||
            !rule.allows(static_cast<double>(rounded))) {
            return fail(name, outside(*raw, rule));
        }
        field = static_cast<std::int16_t>(rounded);
        return true;
    }

    // Parsed directly as a float, so the rule judges the very value that is stored.
    bool single(float& field, const char* name, const Rule& rule) {
        const auto raw = nextValue(name, false);
        if (!raw) return false;
        const auto number = normalisedNumber(*raw);
        if (!number) return fail(name, notANumber(*raw));
        const auto value = parseReal<float>(*number);
        if (!value) return fail(name, std::string(*raw) + " does not fit a single");
        if (!rule.allows(*value)) return fail(name, outside(*raw, rule));
        field = *value;
        return true;
    }

    // Takes no rule: a number that fits a double is stored. The syntax is tested first because
    // doubleValue gives nothing for bad text and for a number out of range alike, and the two need
    // different messages.
    bool real(double& field, const char* name) {
        const auto raw = nextValue(name, false);
        if (!raw) return false;
        if (!normalisedNumber(*raw)) return fail(name, notANumber(*raw));
        const auto value = doubleValue(*raw);
        if (!value) return fail(name, std::string(*raw) + " does not fit a double");
        field = *value;
        return true;
    }

    // The one reader that accepts quotes, though it does not demand them: COM1: with or without
    // them stores the same text.
    bool text(std::string& field, const char* name, bool (*allowed)(std::string_view),
              const char* allowedText) {
        const auto raw = nextValue(name, true);
        if (!raw) return false;
        if (!allowed(*raw)) {
            return fail(name, "\"" + std::string(*raw) + "\" is not " + allowedText);
        }
        field = std::string(*raw);
        return true;
    }

    const ConfigReadFailure& failure() const { return failure_; }

  private:
    // Returns false so that a caller can record and return in one step. A second failure would
    // overwrite the first, so reading has to stop once one is reported.
    bool fail(const char* name, std::string problem) {
        failure_ = {lineNumber_, field_, name, std::move(problem)};
        return false;
    }

    static std::string notANumber(std::string_view raw) {
        return "\"" + std::string(raw) + "\" is not a number";
    }
    static std::string outside(std::string_view raw, const Rule& rule) {
        return std::string(raw) + " is not " + rule.text;
    }

    // The next value of the line with its blanks removed, and the comma or
    // line end after it taken; a failure when there is none.
    std::optional<std::string_view> nextValue(const char* name, bool quotesAllowed) {
        // Counted first, so that each failure below carries this value's own position, starting
        // from 1.
        ++field_;
        if (lineEnded_) {
            fail(name, "the value is missing");
            return std::nullopt;
        }
        while (at_ < line_.size() && isBlank(line_[at_])) ++at_;
        std::string_view value;
        // Inside quotes, commas and blanks belong to the value, and an empty pair of quotes is an
        // empty value, not a missing one.
        if (quotesAllowed && at_ < line_.size() && line_[at_] == '"') {
            const std::size_t closing = line_.find('"', at_ + 1);
            if (closing == std::string_view::npos) {
                fail(name, "the quote is not closed");
                return std::nullopt;
            }
            // For "COM1:",512 with its quote at 0, the closing quote is at 6, so five characters
            // are taken from position 1 and at_ moves to the comma at 7.
            value = line_.substr(at_ + 1, closing - at_ - 1);
            at_ = closing + 1;
            while (at_ < line_.size() && isBlank(line_[at_])) ++at_;
            if (at_ < line_.size() && line_[at_] != ',') {
                fail(name, "text follows the closing quote");
                return std::nullopt;
            }
        } else {
            const std::size_t comma = line_.find(',', at_);
            const std::size_t end = comma == std::string_view::npos ? line_.size() : comma;
            value = trimBlanks(line_.substr(at_, end - at_));
            at_ = end;
            if (value.empty()) {
                fail(name, "the value is missing");
                return std::nullopt;
            }
        }
        if (at_ >= line_.size()) {
            lineEnded_ = true;
        } else {
            // A comma at the very end of a line leaves lineEnded_ false, so "1,2," still owes a
            // value: another read reports it missing, and endLine reports one too many.
            ++at_;  // past the comma
        }
        return value;
    }

    // What follows the current line; empty once the last line has been taken.
    std::string_view rest_;
    std::string_view line_;
    std::size_t at_ = 0;
    bool lineEnded_ = false;
    int lineNumber_ = 0;
    int field_ = 0;
    ConfigReadFailure failure_;
};

// The colon is part of the name, and case counts.
bool isPortName(std::string_view name) {
    return name == "COM1:" || name == "COM2:";
}

}  // namespace

std::string formatConfiguration(const SessionState& state) {
    std::string out;
    appendLine(
        out, {plainNumberTrimmed(state.modeByte1), plainNumberTrimmed(state.modeByte2),
              plainNumberTrimmed(state.rateCodeLow), plainNumberTrimmed(state.channel),
              plainNumberTrimmed(state.filterIndex), plainNumberTrimmed(state.averagingExponent)});
    // The port name is the only value written in quotes.
    appendLine(out,
               {plainNumberTrimmed(state.extCode), plainNumberTrimmed(state.baudIndex),
                "\"" + state.portName + "\"", plainNumberTrimmed(state.inputBufferSize),
                plainNumberTrimmed(state.averagingFactor), plainNumberTrimmed(state.polarityCode),
                plainNumberTrimmed(state.gain), plainNumberTrimmed(state.sampleRate),
                plainNumberTrimmed(state.wordLengthFlag)});
    appendLine(
        out,
        {plainNumberTrimmed(state.channelCodes[0]), plainNumberTrimmed(state.channelCodes[1]),
         plainNumberTrimmed(state.channelCodes[2]), plainNumberTrimmed(state.channelCodes[3]),
         plainNumberTrimmed(state.channelCodes[4]), plainNumberTrimmed(state.channelCodes[5])});
    appendLine(out, {plainNumberTrimmed(state.singleChannelCode)});
    // Going by the names readConfiguration gives these fields, index 0 is the high byte. The text
    // has the low byte first, so the indexes run backwards in both functions.
    appendLine(
        out,
        {plainNumberTrimmed(state.intervalBytes[2]), plainNumberTrimmed(state.intervalBytes[1]),
         plainNumberTrimmed(state.intervalBytes[0]), plainNumberTrimmed(state.scanInterval),
         plainNumberTrimmed(state.scanType), plainNumberTrimmed(state.spareToken)});
    return out;
}

// Values go into `state` as they are read. After a failure the fields before it already hold the
// new values and the rest their old ones, so a caller that needs all or nothing has to read into a
// copy. `failure` is written only when the reading fails.
bool readConfiguration(std::string_view text, SessionState& state, ConfigReadFailure* failure) {
    FieldReader in(text);
    const Rule byte = inRange(0, 255);
    const Rule averagingFactor{[](double factor) { return isPowerOfTwoUpTo(factor, 32768); },
                               "1, 2, 4 ... 32768"};
    const Rule gain{[](double value) { return isPowerOfTwoUpTo(value, 128); }, "1, 2, 4 ... 128"};
    const Rule polarity{
        [](double code) { return code == POLARITY_BIPOLAR || code == POLARITY_UNIPOLAR; },
        "0 or 16"};
    const Rule wordLength{
        [](double flag) { return flag == WORD_LENGTH_16_FLAG || flag == WORD_LENGTH_24_FLAG; },
        "0 or 128"};
    // The cast loses nothing: single() hands the rule a value it has already parsed as a float.
    const Rule sampleRate{[](double rate) { return sampleRateStorable(static_cast<float>(rate)); },
                          "a rate whose code is 1 to 2047"};

    // && runs from left to right and stops at the first false, which keeps the reads in file order
    // and the first failure in place. Text after the fifth line is not looked at.
    const bool read =
        in.beginLine() && in.integer(state.modeByte1, "mode_byte_1", byte) &&
        in.integer(state.modeByte2, "mode_byte_2", byte) &&
        in.integer(state.rateCodeLow, "rate_code_low", byte) &&
        in.integer(state.channel, "channel", inRange(0, 7)) &&
        in.integer(state.filterIndex, "filter_index", inRange(0, 2)) &&
        in.integer(state.averagingExponent, "averaging_exponent", inRange(0, 15)) && in.endLine() &&

        in.beginLine() && in.integer(state.extCode, "control_code", inRange(0, 15)) &&
        in.integer(state.baudIndex, "baud_index", inRange(0, 5)) &&
        in.text(state.portName, "port", isPortName, "\"COM1:\" or \"COM2:\"") &&
        in.integer(state.inputBufferSize, "input_buffer_size", inRange(1, 32767)) &&
        in.single(state.averagingFactor, "averaging_factor", averagingFactor) &&
        in.integer(state.polarityCode, "polarity_code", polarity) &&
        in.integer(state.gain, "gain", gain) &&
        in.single(state.sampleRate, "sample_rate", sampleRate) &&
        in.integer(state.wordLengthFlag, "word_length_flag", wordLength) && in.endLine() &&

        in.beginLine() && in.integer(state.channelCodes[0], "scan_channel_code_0", byte) &&
        in.integer(state.channelCodes[1], "scan_channel_code_1", byte) &&
        in.integer(state.channelCodes[2], "scan_channel_code_2", byte) &&
        in.integer(state.channelCodes[3], "scan_channel_code_3", byte) &&
        in.integer(state.channelCodes[4], "scan_channel_code_4", byte) &&
        in.integer(state.channelCodes[5], "scan_channel_code_5", byte) && in.endLine() &&

        in.beginLine() && in.integer(state.singleChannelCode, "single_channel_code", byte) &&
        in.endLine() &&

        in.beginLine() && in.integer(state.intervalBytes[2], "interval_count_low", byte) &&
        in.integer(state.intervalBytes[1], "interval_count_middle", byte) &&
        in.integer(state.intervalBytes[0], "interval_count_high", byte) &&
        in.real(state.scanInterval, "scan_interval") &&
        in.integer(state.scanType, "scan_type", inRange(0, 2)) &&
        in.integer(state.spareToken, "spare", byte) && in.endLine();
    if (!read && failure != nullptr) *failure = in.failure();
    return read;
}

std::string describeReadFailure(const ConfigReadFailure& failure) {
    std::string where = "line " + std::to_string(failure.line);
    if (failure.field > 0) where += ", field " + std::to_string(failure.field);
    if (!failure.name.empty()) where += " (" + failure.name + ")";
    return where + ": " + failure.problem;
}

}  // namespace kvtool
