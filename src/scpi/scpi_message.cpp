#include "scpi/scpi_message.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kvtool {

std::string_view scpiErrorText(int code) {
    switch (code) {
        case 0:
            return "No error";
        case -100:
            return "Command error";
        case -101:
            return "Invalid character";
        case -102:
            return "Syntax error";
        case -103:
            return "Invalid separator";
        case -104:
            return "Data type error";
        case -108:
            return "Parameter not allowed";
        case -109:
            return "Missing parameter";
        case -112:
            return "Program mnemonic too long";
        case -113:
            return "Undefined header";
        case -114:
            return "Header suffix out of range";
        case -120:
            return "Numeric data error";
        case -121:
            return "Invalid character in number";
        case -123:
            return "Exponent too large";
        case -131:
            return "Invalid suffix";
        case -138:
            return "Suffix not allowed";
        case -144:
            return "Character data too long";
        case -151:
            return "Invalid string data";
        case -161:
            return "Invalid block data";
        case -200:
            return "Execution error";
        case -211:
            return "Trigger ignored";
        case -213:
            return "Init ignored";
        case -214:
            return "Trigger deadlock";
        case -221:
            return "Settings conflict";
        case -222:
            return "Data out of range";
        case -223:
            return "Too much data";
        case -224:
            return "Illegal parameter value";
        case -230:
            return "Data corrupt or stale";
        case -350:
            return "Queue overflow";
        case -410:
            return "Query INTERRUPTED";
        case -420:
            return "Query UNTERMINATED";
        case 300:
            return "Module failure";
        case 301:
            return "Module not signed on";
        case 302:
            return "Scan failed";
        default:
            return code < 0 ? "Command error" : "Device-specific error";
    }
}

namespace {

bool isBlank(char c) {
    return c != '\n' && static_cast<unsigned char>(c) <= ' ';
}

bool isAlpha(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

bool isDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    ScpiMessage read() {
        ScpiMessage message;
        skipBlanks();
        if (atEnd()) return message;
        for (;;) {
            ScpiUnit unit;
            if (auto error = readUnit(unit)) {
                message.error = std::move(error);
                return message;
            }
            message.units.push_back(std::move(unit));
            skipBlanks();
            if (atEnd()) return message;
            if (peek() != ';') {
                message.error = ScpiError{-103, "expected ';' between commands"};
                return message;
            }
            ++at_;
            skipBlanks();
            if (atEnd()) return message;  // a trailing ';' is allowed
        }
    }

  private:
    using Failure = std::optional<ScpiError>;

    bool atEnd() const { return at_ >= text_.size(); }
    char peek() const { return atEnd() ? '\0' : text_[at_]; }
    void skipBlanks() {
        while (!atEnd() && isBlank(text_[at_])) ++at_;
    }

    Failure readUnit(ScpiUnit& unit) {
        if (peek() == '*') {
            unit.common = true;
            ++at_;
            ScpiMnemonic mnemonic;
            if (auto error = readMnemonic(mnemonic, false)) return error;
            unit.header.push_back(std::move(mnemonic));
        } else {
            if (peek() == ':') {
                unit.absolute = true;
                ++at_;
            }
            for (;;) {
                ScpiMnemonic mnemonic;
                if (auto error = readMnemonic(mnemonic, true)) return error;
                unit.header.push_back(std::move(mnemonic));
                if (peek() != ':') break;
                ++at_;
            }
        }
        if (peek() == '?') {
            unit.query = true;
            ++at_;
        }
        if (atEnd() || peek() == ';') return {};
        if (!isBlank(peek())) {
            if (peek() == ':' || peek() == '*')
                return ScpiError{-102, "unexpected '" + std::string(1, peek()) + "'"};
            return ScpiError{-102, "a blank must separate the header from its parameters"};
        }
        skipBlanks();
        if (atEnd() || peek() == ';') return {};
        for (;;) {
            ScpiParameter parameter;
            if (auto error = readParameter(parameter)) return error;
            unit.parameters.push_back(std::move(parameter));
            skipBlanks();
            if (peek() != ',') break;
            ++at_;
            skipBlanks();
            if (atEnd() || peek() == ';' || peek() == ',')
                return ScpiError{-109, "a parameter is missing after ','"};
        }
        if (!atEnd() && peek() != ';') return ScpiError{-103, "expected ',' or ';'"};
        return {};
    }

    Failure readMnemonic(ScpiMnemonic& mnemonic, bool suffixAllowed) {
        const std::size_t start = at_;
        if (!isAlpha(peek())) {
            if (atEnd() || peek() == ';') return ScpiError{-102, "a header is missing"};
            return ScpiError{-102, "unexpected '" + std::string(1, peek()) + "' in the header"};
        }
        while (!atEnd() && (isAlpha(peek()) || peek() == '_')) ++at_;
        const std::size_t nameEnd = at_;
        while (!atEnd() && isDigit(peek())) ++at_;
        if (at_ - start > SCPI_MNEMONIC_LONGEST)
            return ScpiError{-112, "at most 12 characters a node"};
        if (!atEnd() && (isAlpha(peek()) || peek() == '_'))
            return ScpiError{-102, "letters after a header's numeric suffix"};
        mnemonic.name = upper(text_.substr(start, nameEnd - start));
        if (at_ > nameEnd) {
            if (!suffixAllowed) {
                mnemonic.name = upper(text_.substr(start, at_ - start));
                return {};
            }
            const std::string digits(text_.substr(nameEnd, at_ - nameEnd));
            if (digits.size() > 6) return ScpiError{-114, "suffix " + digits};
            mnemonic.suffix = std::stoi(digits);
        }
        return {};
    }

    Failure readParameter(ScpiParameter& parameter) {
        const char first = peek();
        if (first == '"' || first == '\'') return readString(parameter, first);
        if (first == '(') return readChannelList(parameter);
        if (first == '#') return readHash(parameter);
        if (isAlpha(first)) {
            const std::size_t start = at_;
            while (!atEnd() && (isAlpha(peek()) || isDigit(peek()) || peek() == '_')) ++at_;
            if (at_ - start > SCPI_MNEMONIC_LONGEST)
                return ScpiError{-144, "at most 12 characters"};
            parameter.kind = ScpiParameter::Kind::Character;
            parameter.text = upper(text_.substr(start, at_ - start));
            return {};
        }
        if (isDigit(first) || first == '+' || first == '-' || first == '.')
            return readNumber(parameter);
        return ScpiError{-101, "'" + std::string(1, first) + "' starts no parameter"};
    }

    Failure readNumber(ScpiParameter& parameter) {
        const std::size_t start = at_;
        if (peek() == '+' || peek() == '-') ++at_;
        std::size_t digits = 0;
        while (isDigit(peek())) ++at_, ++digits;
        if (peek() == '.') {
            ++at_;
            while (isDigit(peek())) ++at_, ++digits;
        }
        if (digits == 0) return ScpiError{-121, "no digits"};
        std::size_t mantissaEnd = at_;
        // An exponent: E, blanks allowed around it, a sign, digits.
        std::size_t look = at_;
        while (look < text_.size() && isBlank(text_[look])) ++look;
        if (look < text_.size() && (text_[look] == 'e' || text_[look] == 'E')) {
            std::size_t exp = look + 1;
            while (exp < text_.size() && isBlank(text_[exp])) ++exp;
            if (exp < text_.size() && (text_[exp] == '+' || text_[exp] == '-')) ++exp;
            const std::size_t expDigits = exp;
            while (exp < text_.size() && isDigit(text_[exp])) ++exp;
            if (exp > expDigits) {
                if (exp - expDigits > 4) return ScpiError{-123, "exponent too long"};
                at_ = exp;
                mantissaEnd = at_;
            }
        }
        std::string number;
        for (std::size_t i = start; i < mantissaEnd; ++i)
            if (!isBlank(text_[i])) number.push_back(text_[i]);
        errno = 0;
        char* end = nullptr;
        parameter.number = std::strtod(number.c_str(), &end);
        if (end != number.c_str() + number.size()) return ScpiError{-121, number};
        if (errno == ERANGE || !std::isfinite(parameter.number)) return ScpiError{-123, number};
        parameter.kind = ScpiParameter::Kind::Numeric;
        parameter.text = number;
        // A unit: letters after the number, with or without a blank.
        std::size_t unit = at_;
        while (unit < text_.size() && isBlank(text_[unit])) ++unit;
        if (unit < text_.size() && isAlpha(text_[unit])) {
            const std::size_t unitStart = unit;
            while (unit < text_.size() && (isAlpha(text_[unit]) || text_[unit] == '/')) ++unit;
            if (unit - unitStart > SCPI_MNEMONIC_LONGEST) return ScpiError{-131, "unit too long"};
            parameter.suffix = upper(text_.substr(unitStart, unit - unitStart));
            at_ = unit;
        }
        if (!atEnd() && !isBlank(peek()) && peek() != ',' && peek() != ';')
            return ScpiError{-121, "'" + std::string(1, peek()) + "' in a number"};
        return {};
    }

    Failure readString(ScpiParameter& parameter, char quote) {
        ++at_;
        std::string text;
        for (;;) {
            if (atEnd()) return ScpiError{-151, "the string has no closing quote"};
            const char c = text_[at_++];
            if (c == quote) {
                if (peek() == quote) {
                    text.push_back(quote);
                    ++at_;
                    continue;
                }
                break;
            }
            text.push_back(c);
        }
        parameter.kind = ScpiParameter::Kind::String;
        parameter.text = std::move(text);
        return {};
    }

    Failure readChannelList(ScpiParameter& parameter) {
        ++at_;
        if (peek() != '@') return ScpiError{-102, "a channel list starts with (@"};
        ++at_;
        const std::size_t start = at_;
        while (!atEnd() && peek() != ')') {
            const char c = peek();
            if (!isDigit(c) && c != ',' && c != ':' && !isBlank(c))
                return ScpiError{-102, "'" + std::string(1, c) + "' in a channel list"};
            ++at_;
        }
        if (atEnd()) return ScpiError{-102, "the channel list has no ')'"};
        parameter.kind = ScpiParameter::Kind::ChannelList;
        parameter.text = std::string(text_.substr(start, at_ - start));
        ++at_;
        return {};
    }

    // #H1F, #B101, #Q17 (numbers) or #<n><length><bytes> (a block).
    Failure readHash(ScpiParameter& parameter) {
        ++at_;
        const char radixChar = static_cast<char>(std::toupper(static_cast<unsigned char>(peek())));
        if (radixChar == 'H' || radixChar == 'B' || radixChar == 'Q') {
            const int radix = radixChar == 'H' ? 16 : radixChar == 'B' ? 2 : 8;
            ++at_;
            const std::size_t start = at_;
            while (!atEnd() && std::isxdigit(static_cast<unsigned char>(peek()))) ++at_;
            const std::string digits(text_.substr(start, at_ - start));
            if (digits.empty() || digits.size() > 16)
                return ScpiError{-121, "'" + digits + "' in base " + std::to_string(radix)};
            char* end = nullptr;
            const unsigned long long value = std::strtoull(digits.c_str(), &end, radix);
            if (end != digits.c_str() + digits.size())
                return ScpiError{-121, "'" + digits + "' in base " + std::to_string(radix)};
            parameter.kind = ScpiParameter::Kind::Numeric;
            parameter.number = static_cast<double>(value);
            parameter.text = digits;
            return {};
        }
        if (!isDigit(peek()) || peek() == '0')
            return ScpiError{-161, "a block needs a definite length here"};
        const int lengthDigits = peek() - '0';
        ++at_;
        if (text_.size() - at_ < static_cast<std::size_t>(lengthDigits))
            return ScpiError{-161, "the block's length is cut short"};
        std::size_t length = 0;
        for (int i = 0; i < lengthDigits; ++i) {
            if (!isDigit(peek())) return ScpiError{-161, "the block's length is not a number"};
            length = length * 10 + static_cast<std::size_t>(peek() - '0');
            ++at_;
        }
        if (text_.size() - at_ < length) return ScpiError{-161, "the block is shorter than told"};
        parameter.kind = ScpiParameter::Kind::Block;
        parameter.text = std::string(text_.substr(at_, length));
        at_ += length;
        return {};
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

ScpiMessage readProgramMessage(std::string_view message) {
    return Reader(message).read();
}

}  // namespace kvtool
