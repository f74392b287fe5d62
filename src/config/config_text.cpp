#include "config/config_text.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "console/number_form.h"
#include "core/rate_arithmetic.h"

namespace kvtool {

namespace {

constexpr char END_OF_FILE_BYTE = 26;

// ---- Writing ---------------------------------------------------------------

void appendLine(std::string& out, std::initializer_list<std::string> values) {
    bool first = true;
    for (const std::string& value : values) {
        if (!first) out += ',';
        out += value;
        first = false;
    }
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
    std::string out;
    std::size_t at = 0;
    if (at < raw.size() && (raw[at] == '+' || raw[at] == '-')) {
        if (raw[at] == '-') out += '-';
        ++at;
    }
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

template <typename Real>
std::optional<Real> parseReal(const std::string& number) {
    Real value{};
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    if (result.ec != std::errc() || result.ptr != number.data() + number.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int16_t> integerValue(std::string_view raw) {
    const auto number = normalisedNumber(raw);
    if (!number) return std::nullopt;
    const auto value = parseReal<long double>(*number);
    if (!value) {
        return std::nullopt;
    }
    const long double rounded = std::nearbyint(*value);  // halves to even
    if (rounded < -32768.0L || rounded > 32767.0L) return std::nullopt;
    return static_cast<std::int16_t>(rounded);
}

std::optional<float> singleValue(std::string_view raw) {
    const auto number = normalisedNumber(raw);
    if (!number) return std::nullopt;
    return parseReal<float>(*number);
}

std::optional<double> doubleValue(std::string_view raw) {
    const auto number = normalisedNumber(raw);
    if (!number) return std::nullopt;
    if (const auto value = parseReal<double>(*number)) return value;
    // The largest double, written with 16 digits, rounds up past the double
    // range; take it (and nothing further out) as the largest double again.
    constexpr long double LARGEST_WRITTEN = 1.797693134862316e308L;
    const auto wide = parseReal<long double>(*number);
    if (!wide || std::fabs(*wide) < 1.0L || std::fabs(*wide) > LARGEST_WRITTEN) {
        return std::nullopt;
    }
    return std::copysign(std::numeric_limits<double>::max(), static_cast<double>(*wide));
}

bool isPowerOfTwoUpTo(int value, int largest) {
    for (int power = 1; power <= largest; power *= 2) {
        if (value == power) return true;
    }
    return false;
}

// Walks the text line by line and value by value; every read stores into its
// field only when the value is there, is a number that fits and is allowed.
class FieldReader {
  public:
    explicit FieldReader(std::string_view text)
        : rest_(text.substr(0, text.find(END_OF_FILE_BYTE))) {}

    // Takes the next line; false when the text has no further line.
    bool beginLine() {
        if (rest_.empty()) return false;
        const std::size_t lineFeed = rest_.find('\n');
        line_ = rest_.substr(0, lineFeed);
        rest_ =
            lineFeed == std::string_view::npos ? std::string_view() : rest_.substr(lineFeed + 1);
        if (lineFeed != std::string_view::npos && !line_.empty() && line_.back() == '\r') {
            line_.remove_suffix(1);
        }
        at_ = 0;
        lineEnded_ = false;
        return true;
    }

    // True when the value just read was the last of its line.
    bool endLine() const { return lineEnded_; }

    template <typename Allowed>
    bool integer(std::int16_t& field, Allowed allowed) {
        const auto raw = nextValue(false);
        if (!raw) return false;
        const auto value = integerValue(*raw);
        if (!value || !allowed(*value)) return false;
        field = *value;
        return true;
    }

    template <typename Allowed>
    bool single(float& field, Allowed allowed) {
        const auto raw = nextValue(false);
        if (!raw) return false;
        const auto value = singleValue(*raw);
        if (!value || !allowed(*value)) return false;
        field = *value;
        return true;
    }

    bool real(double& field) {
        const auto raw = nextValue(false);
        if (!raw) return false;
        const auto value = doubleValue(*raw);
        if (!value) return false;
        field = *value;
        return true;
    }

    bool text(std::string& field, bool (*allowed)(std::string_view)) {
        const auto raw = nextValue(true);
        if (!raw || !allowed(*raw)) return false;
        field = std::string(*raw);
        return true;
    }

  private:
    // The next value of the line with its blanks removed, and the comma or
    // line end after it taken.
    std::optional<std::string_view> nextValue(bool quotesAllowed) {
        if (lineEnded_) return std::nullopt;  // a value is missing
        while (at_ < line_.size() && isBlank(line_[at_])) ++at_;
        std::string_view value;
        if (quotesAllowed && at_ < line_.size() && line_[at_] == '"') {
            const std::size_t closing = line_.find('"', at_ + 1);
            if (closing == std::string_view::npos) return std::nullopt;
            value = line_.substr(at_ + 1, closing - at_ - 1);
            at_ = closing + 1;
            while (at_ < line_.size() && isBlank(line_[at_])) ++at_;
            if (at_ < line_.size() && line_[at_] != ',') return std::nullopt;
        } else {
            const std::size_t comma = line_.find(',', at_);
            const std::size_t end = comma == std::string_view::npos ? line_.size() : comma;
            value = trimBlanks(line_.substr(at_, end - at_));
            at_ = end;
            if (value.empty()) return std::nullopt;
        }
        if (at_ >= line_.size()) {
            lineEnded_ = true;
        } else {
            ++at_;  // past the comma
        }
        return value;
    }

    std::string_view rest_;
    std::string_view line_;
    std::size_t at_ = 0;
    bool lineEnded_ = false;
};

auto inRange(int low, int high) {
    return [low, high](int value) { return value >= low && value <= high; };
}

bool isByte(int value) {
    return value >= 0 && value <= 255;
}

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
    appendLine(
        out,
        {plainNumberTrimmed(state.intervalBytes[2]), plainNumberTrimmed(state.intervalBytes[1]),
         plainNumberTrimmed(state.intervalBytes[0]), plainNumberTrimmed(state.scanInterval),
         plainNumberTrimmed(state.scanType), plainNumberTrimmed(state.spareToken)});
    return out;
}

bool readConfiguration(std::string_view text, SessionState& state) {
    FieldReader in(text);
    const auto anyByte = isByte;
    const auto averagingFactorAllowed = [](float factor) {
        for (int exponent = 0; exponent <= 15; ++exponent) {
            if (factor == std::ldexp(1.0f, exponent)) return true;
        }
        return false;
    };
    const auto gainAllowed = [](int gain) { return isPowerOfTwoUpTo(gain, 128); };
    const auto polarityAllowed = [](int code) {
        return code == POLARITY_BIPOLAR || code == POLARITY_UNIPOLAR;
    };
    const auto wordLengthAllowed = [](int flag) {
        return flag == WORD_LENGTH_16_FLAG || flag == WORD_LENGTH_24_FLAG;
    };

    return in.beginLine() && in.integer(state.modeByte1, anyByte) &&
           in.integer(state.modeByte2, anyByte) && in.integer(state.rateCodeLow, anyByte) &&
           in.integer(state.channel, inRange(0, 7)) &&
           in.integer(state.filterIndex, inRange(0, 2)) &&
           in.integer(state.averagingExponent, inRange(0, 15)) && in.endLine() &&

           in.beginLine() && in.integer(state.extCode, inRange(0, 15)) &&
           in.integer(state.baudIndex, inRange(0, 5)) && in.text(state.portName, isPortName) &&
           in.integer(state.inputBufferSize, inRange(1, 32767)) &&
           in.single(state.averagingFactor, averagingFactorAllowed) &&
           in.integer(state.polarityCode, polarityAllowed) && in.integer(state.gain, gainAllowed) &&
           in.single(state.sampleRate, sampleRateStorable) &&
           in.integer(state.wordLengthFlag, wordLengthAllowed) && in.endLine() &&

           in.beginLine() && in.integer(state.channelCodes[0], anyByte) &&
           in.integer(state.channelCodes[1], anyByte) &&
           in.integer(state.channelCodes[2], anyByte) &&
           in.integer(state.channelCodes[3], anyByte) &&
           in.integer(state.channelCodes[4], anyByte) &&
           in.integer(state.channelCodes[5], anyByte) && in.endLine() &&

           in.beginLine() && in.integer(state.singleChannelCode, anyByte) && in.endLine() &&

           in.beginLine() && in.integer(state.intervalBytes[2], anyByte) &&
           in.integer(state.intervalBytes[1], anyByte) &&
           in.integer(state.intervalBytes[0], anyByte) && in.real(state.scanInterval) &&
           in.integer(state.scanType, inRange(0, 2)) && in.integer(state.spareToken, anyByte) &&
           in.endLine();
}

}  // namespace kvtool
