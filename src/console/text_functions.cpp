#include "console/text_functions.h"

#include <cstdlib>

#include "console/number_entry.h"
#include "numbers/number_form.h"

namespace kvtool {

std::string blankText(int count) {
    return count > 0 ? std::string(static_cast<std::size_t>(count), ' ') : std::string();
}

std::string upperCase(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

std::string numberText(std::int16_t value) {
    return plainNumber(value);
}
std::string numberText(std::int32_t value) {
    return plainNumber(value);
}
std::string numberText(float value) {
    return plainNumber(value);
}
std::string numberText(double value) {
    return plainNumber(value);
}

std::string hexText(std::int32_t value) {
    std::uint32_t bits = static_cast<std::uint32_t>(value);
    // Drops the sign-extension bits: -32768 becomes 8000, while -32769 keeps all 32 bits and gives
    // FFFF7FFF.
    if (value < 0 && value >= -32768) bits &= 0xFFFFu;
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string text;
    // The body runs at least once, so 0 still gives a digit.
    do {
        text.insert(text.begin(), DIGITS[bits & 0xFu]);
        bits >>= 4;
    } while (bits != 0);
    return text;
}

double textValue(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    const std::size_t length = decimalNumberLength(text.substr(start));
    if (length == 0) return 0.0;
    // strtod needs a terminated string, which a view need not be; the copy also stops it at the
    // measured length.
    return std::strtod(std::string(text.substr(start, length)).c_str(), nullptr);
}

}  // namespace kvtool
