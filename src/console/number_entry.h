// Numeric entry: the conversion of a typed line into a number of the asked
// kind. The typing itself (echo, Backspace, the prompts) is Console's.
//
// Choices of our own: a typed entry holds at most ENTRY_LENGTH_LIMIT
// characters (further keys sound the beep and are dropped); keys other than
// printable characters, Backspace and Enter are ignored while typing. The
// exponent letter is "E" or "e".
#pragma once

#include <cstddef>
#include <string_view>

namespace kvtool {

inline constexpr std::size_t ENTRY_LENGTH_LIMIT = 255;

enum class NumberKind { Integer, Single, Double };  // Integer is 16-bit

enum class EntryStatus { Valid, NotANumber, Overflow };

struct EntryResult {
    EntryStatus status = EntryStatus::NotANumber;
    double value = 0.0;  // for a single, the single's value widened
};

// Length of the longest prefix of `text` that is a decimal number: optional
// sign, digits with an optional "." and fraction (at least one digit in all),
// optional exponent ("E", optional sign, digits). 0 when there is none.
std::size_t decimalNumberLength(std::string_view text);

// Leading and trailing blanks are ignored; an empty line gives 0; integers
// are rounded to the nearest, halves to even, from the exact decimal value.
EntryResult parseEntry(std::string_view line, NumberKind kind);

}  // namespace kvtool
