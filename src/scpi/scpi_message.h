// A program message as IEEE 488.2 lays it out: program message units
// separated by ';', each a header (a common command "*IDN?", or mnemonics
// joined by ':', optionally led by ':' to start from the root, each with an
// optional numeric suffix) and its parameters separated by ','. The reader
// knows no command: it splits and classifies, and stops at the first unit
// it cannot read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvtool {

// An error of the standard's list: its code and, after the standard text,
// what went wrong.
struct ScpiError {
    int code = 0;
    std::string detail;
};

// The standard's text for a code ("Undefined header"); the device's own
// positive codes have theirs.
std::string_view scpiErrorText(int code);

struct ScpiParameter {
    enum class Kind { Numeric, Character, String, ChannelList, Block };
    Kind kind = Kind::Numeric;
    std::string text;     // character data upper-cased; a string without quotes
    double number = 0.0;  // Numeric
    std::string suffix;   // Numeric: a unit after the number, upper-cased
};

struct ScpiMnemonic {
    std::string name;           // upper-cased, without its suffix
    std::optional<int> suffix;  // "SOUR2": 2
};

struct ScpiUnit {
    bool common = false;    // "*RST"
    bool absolute = false;  // led by ':'
    bool query = false;
    std::vector<ScpiMnemonic> header;
    std::vector<ScpiParameter> parameters;
};

struct ScpiMessage {
    std::vector<ScpiUnit> units;
    // The unit the reader stopped at: the units before it stand.
    std::optional<ScpiError> error;
};

inline constexpr std::size_t SCPI_MNEMONIC_LONGEST = 12;

ScpiMessage readProgramMessage(std::string_view message);

}  // namespace kvtool
