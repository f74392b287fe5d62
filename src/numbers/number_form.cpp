#include "numbers/number_form.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "numbers/decimal_rounding.h"

namespace kvtool {

namespace {

constexpr int SINGLE_DIGITS = 7;
constexpr int DOUBLE_DIGITS = 16;

std::string exponentForm(const Decimal& value, char letter) {
    std::string text(1, value.digits[0]);
    if (value.digits.size() > 1) {
        text += '.';
        text.append(value.digits, 1);
    }
    const int exponent = value.point - 1;
    text += letter;
    text += exponent < 0 ? '-' : '+';
    std::string exponentDigits = std::to_string(std::abs(exponent));
    if (exponentDigits.size() < 2) exponentDigits.insert(0, "0");
    return text + exponentDigits;
}

// The digits of the plain form of a non-zero rounded value, without sign.
std::string plainDigits(const Decimal& value, int significant, char letter) {
    const int count = static_cast<int>(value.digits.size());
    const int e = value.point - count;  // value = digits x 10^e
    if (std::abs(e) > significant || e + count > significant) return exponentForm(value, letter);
    if (e >= 0) return value.digits + std::string(static_cast<std::size_t>(e), '0');
    if (value.point > 0) {
        return value.digits.substr(0, static_cast<std::size_t>(value.point)) + "." +
               value.digits.substr(static_cast<std::size_t>(value.point));
    }
    return "." + std::string(static_cast<std::size_t>(-value.point), '0') + value.digits;
}

// Sign and digits of a non-finite value.
std::string nonFinite(double value) {
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-Inf" : "Inf";
}

std::string realForm(double value, int significant, char letter, bool signBlank) {
    if (!std::isfinite(value)) {
        std::string text = nonFinite(value);
        return (signBlank && text[0] != '-') ? " " + text : text;
    }
    const Decimal rounded = roundedToSignificant(value, significant);
    if (rounded.digits.empty()) return signBlank ? " 0" : "0";
    const std::string digits = plainDigits(rounded, significant, letter);
    if (rounded.negative) return "-" + digits;
    return signBlank ? " " + digits : digits;
}

std::string integerForm(std::int32_t value, bool signBlank) {
    std::string text = std::to_string(value);
    return (signBlank && value >= 0) ? " " + text : text;
}

// The numeric field of a format: its position and its shape.
struct Field {
    std::size_t begin = std::string_view::npos;
    std::size_t end = 0;
    int decimals = 0;
    bool hasPoint = false;
    bool hasComma = false;
};

Field findField(std::string_view format) {
    Field field;
    field.begin = format.find('#');
    if (field.begin == std::string_view::npos) return field;
    std::size_t i = field.begin;
    // Integer positions: "#" with "," among them (a "," must be followed by
    // more "#" to belong to the field).
    while (i < format.size()) {
        if (format[i] == '#') {
            ++i;
            continue;
        }
        if (format[i] == ',') {
            std::size_t j = i;
            while (j < format.size() && format[j] == ',') ++j;
            if (j < format.size() && format[j] == '#') {
                field.hasComma = true;
                i = j;
                continue;
            }
        }
        break;
    }
    if (i + 1 < format.size() && format[i] == '.' && format[i + 1] == '#') {
        field.hasPoint = true;
        ++i;
        while (i < format.size() && format[i] == '#') {
            ++field.decimals;
            ++i;
        }
    }
    field.end = i;
    return field;
}

// The digits of a field's integer part with a "," before each group of
// three but the first.
void appendGrouped(std::string& text, std::string_view digits) {
    const std::size_t length = digits.size();
    for (std::size_t i = 0; i < length; ++i) {
        if (i > 0 && (length - i) % 3 == 0) text += ',';
        text += digits[i];
    }
}

// The field made in one string (the volts of every reading pass here): sign,
// integer digits, point and decimals; then the "%" of an overflow or the
// blanks in front.
void appendFieldText(std::string& out, const Field& field, double value, bool isDouble) {
    const std::size_t width = field.end - field.begin;
    std::string text;
    if (!std::isfinite(value)) {
        text = nonFinite(value);
    } else {
        const Decimal rounded = roundedAtPlace(value, -field.decimals);
        const std::size_t digitCount = rounded.digits.size();
        const auto digitAt = [&](int index) {
            return index >= 0 && index < static_cast<int>(digitCount)
                       ? rounded.digits[static_cast<std::size_t>(index)]
                       : '0';
        };
        if (rounded.negative && digitCount != 0) text += '-';
        const std::size_t integerAt = text.size();
        const int integerCount = digitCount != 0 ? std::max(rounded.point, 0) : 0;
        if (field.hasComma) {
            std::string integerDigits;
            for (int place = 0; place < integerCount; ++place) integerDigits += digitAt(place);
            appendGrouped(text, integerDigits);
        } else {
            for (int place = 0; place < integerCount; ++place) text += digitAt(place);
        }
        if (field.hasPoint) {
            text += '.';
            for (int place = 0; place < field.decimals; ++place) {
                text += digitCount != 0 ? digitAt(rounded.point + place) : '0';
            }
        }
        if (integerCount == 0 && text.size() < width) text.insert(integerAt, 1, '0');
        if (text.size() > width + 4) {
            const int significant = isDouble ? DOUBLE_DIGITS : SINGLE_DIGITS;
            const Decimal plain = roundedToSignificant(value, significant);
            out += '%';
            if (plain.negative) out += '-';
            out += exponentForm(plain, isDouble ? 'D' : 'E');
            return;
        }
    }
    if (text.size() > width) {
        out += '%';
    } else {
        out.append(width - text.size(), ' ');
    }
    out += text;
}

}  // namespace

std::string plainNumber(std::int16_t value) {
    return integerForm(value, true);
}
std::string plainNumber(std::int32_t value) {
    return integerForm(value, true);
}
std::string plainNumber(float value) {
    return realForm(value, SINGLE_DIGITS, 'E', true);
}
std::string plainNumber(double value) {
    return realForm(value, DOUBLE_DIGITS, 'D', true);
}

std::string plainNumberTrimmed(std::int16_t value) {
    return integerForm(value, false);
}
std::string plainNumberTrimmed(std::int32_t value) {
    return integerForm(value, false);
}
std::string plainNumberTrimmed(float value) {
    return realForm(value, SINGLE_DIGITS, 'E', false);
}
std::string plainNumberTrimmed(double value) {
    return realForm(value, DOUBLE_DIGITS, 'D', false);
}

std::string formatField(std::string_view format, double value, bool isDouble) {
    const Field field = findField(format);
    if (field.begin == std::string_view::npos) return std::string(format);
    // No reserve: the screens' fields fit in the string itself, unallocated.
    std::string text(format.substr(0, field.begin));
    appendFieldText(text, field, value, isDouble);
    text += format.substr(field.end);
    return text;
}

std::string scriptNumber(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

}  // namespace kvtool
