/*
 * Turns a typed line into a number of the wanted kind, or into a status that says why it cannot be
 * one. parseEntry trims the line and lets decimalNumberLength check its form; only text that
 * passes in full is converted. Integers are rounded on their decimal digits, the other kinds go
 * through strtof or strtod.
 */
#include "console/number_entry.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace kvtool {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string_view trimBlanks(std::string_view text) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// A well-formed number rounded to the nearest integer, halves to even, done on
// the decimal digits so that no binary rounding can move a half.
EntryResult roundToInteger(std::string_view number) {
    // Relies on the check in parseEntry: the text is not empty, has a digit, and whatever follows
    // the mantissa is a complete exponent.
    std::size_t i = 0;
    bool negative = false;
    if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
    std::string digits;
    long point = 0;  // digits before the decimal point
    for (; i < number.size() && isDigit(number[i]); ++i) digits += number[i];
    point = static_cast<long>(digits.size());
    if (i < number.size() && number[i] == '.') {
        for (++i; i < number.size() && isDigit(number[i]); ++i) digits += number[i];
    }
    if (i < number.size()) {  // exponent
        ++i;
        bool exponentNegative = false;
        if (number[i] == '+' || number[i] == '-') exponentNegative = number[i++] == '-';
        long exponent = 0;
        for (; i < number.size(); ++i) {
            // Saturate: beyond this any value is far out of range or zero.
            if (exponent < 100000) exponent = exponent * 10 + (number[i] - '0');
        }
        // The exponent only moves the point: 12.5e1 has digits 125 and point 2, which becomes 3,
        // so 125.
        point += exponentNegative ? -exponent : exponent;
    }
    const std::size_t firstNonZero = digits.find_first_not_of('0');
    if (firstNonZero == std::string::npos) return {EntryStatus::Valid, 0.0};
    // Without leading zeros, point gives the magnitude: 0.05 ends as digit 5 with point -1.
    point -= static_cast<long>(firstNonZero);
    digits.erase(0, firstNonZero);

    // The first digit is not zero, so six places mean at least 100000. Stopping here also keeps
    // the loop below short and whole from overflowing.
    if (point > 5) return {EntryStatus::Overflow, 0.0};
    long whole = 0;
    for (long place = 0; place < point; ++place) {
        const std::size_t index = static_cast<std::size_t>(place);
        // Places beyond the typed digits count as zeros: 3e2 gives 300.
        whole = whole * 10 + (index < digits.size() ? digits[index] - '0' : 0);
    }
    // Compare the fraction with one half.
    int versusHalf = -1;
    // A negative point means a value below 0.1, which stays under one half.
    if (point >= 0 && static_cast<std::size_t>(point) < digits.size()) {
        const std::size_t first = static_cast<std::size_t>(point);
        const char firstDropped = digits[first];
        if (firstDropped > '5') {
            versusHalf = 1;
        } else if (firstDropped == '5') {
            versusHalf = digits.find_first_not_of('0', first + 1) == std::string::npos ? 0 : 1;
        }
    }
    // 2.5 stays 2, 3.5 becomes 4, and 2.51 becomes 3 because a digit follows the five.
    if (versusHalf > 0 || (versusHalf == 0 && whole % 2 != 0)) ++whole;
    const long value = negative ? -whole : whole;
    // Checked after rounding: 32767.5 goes to 32768 and overflows, while -32768.5 goes to the even
    // -32768 and fits.
    if (value < -32768 || value > 32767) return {EntryStatus::Overflow, 0.0};
    return {EntryStatus::Valid, static_cast<double>(value)};
}

}  // namespace

// Returns how many leading characters form a decimal number, or 0 when the mantissa has no digit,
// as in "+" or ".".
std::size_t decimalNumberLength(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digitCount = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) ++digitCount;
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && isDigit(text[i]); ++i) ++digitCount;
    }
    if (digitCount == 0) return 0;
    std::size_t end = i;
    if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        const std::size_t exponentStart = j;
        while (j < text.size() && isDigit(text[j])) ++j;
        // An exponent counts only with digits: "12e+" has length 2, and parseEntry then rejects
        // the leftover.
        if (j > exponentStart) end = j;
    }
    return end;
}

EntryResult parseEntry(std::string_view line, NumberKind kind) {
    const std::string_view text = trimBlanks(line);
    // A blank line is a valid entry of zero.
    if (text.empty()) return {EntryStatus::Valid, 0.0};
    // This also keeps out the hexadecimal, "inf" and "nan" forms that strtof and strtod accept, so
    // an infinite result below can only mean overflow.
    if (decimalNumberLength(text) != text.size()) return {EntryStatus::NotANumber, 0.0};
    // strtof and strtod need a terminating null, which a string_view does not promise.
    const std::string number(text);
    switch (kind) {
        case NumberKind::Integer:
            return roundToInteger(number);
        case NumberKind::Single: {
            const float value = std::strtof(number.c_str(), nullptr);
            if (std::isinf(value)) return {EntryStatus::Overflow, 0.0};
            return {EntryStatus::Valid, value};
        }
        case NumberKind::Double: {
            const double value = std::strtod(number.c_str(), nullptr);
            if (std::isinf(value)) return {EntryStatus::Overflow, 0.0};
            return {EntryStatus::Valid, value};
        }
    }
    return {EntryStatus::NotANumber, 0.0};
}

}  // namespace kvtool
