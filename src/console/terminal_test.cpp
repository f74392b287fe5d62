#include "console/terminal.h"

#include <gtest/gtest.h>

#include <string>

// For the key codes only.
#define NCURSES_NOMACROS
#include <curses.h>

namespace kvtool {
namespace {

std::string scan(int code) {
    return std::string(1, '\0') + static_cast<char>(code);
}

TEST(TerminalKeys, CharacterKeysKeepTheirCodeAndEditingKeysTakeThePcCodes) {
    const std::pair<int, std::string> cases[] = {
        {'a', "a"},  {'Y', "Y"},        {'3', "3"}, {27, "\x1b"}, {13, "\r"},
        {10, "\r"},  {KEY_ENTER, "\r"}, {8, "\b"},  {127, "\b"},  {KEY_BACKSPACE, "\b"},
        {1, "\x01"}, {0xE9, "\xE9"},
    };
    for (const auto& [code, expected] : cases) {
        EXPECT_EQ(keyTextForCursesKey(code), expected) << "code " << code;
    }
}

TEST(TerminalKeys, KeysWithoutACharacterAreZeroAndTheScanCode) {
    const std::pair<int, int> cases[] = {
        {KEY_UP, 72},   {KEY_DOWN, 80},  {KEY_LEFT, 75},  {KEY_RIGHT, 77},  {KEY_HOME, 71},
        {KEY_END, 79},  {KEY_PPAGE, 73}, {KEY_NPAGE, 81}, {KEY_IC, 82},     {KEY_DC, 83},
        {KEY_F(1), 59}, {KEY_F(2), 60},  {KEY_F(10), 68}, {KEY_F(11), 133}, {KEY_F(12), 134},
        {KEY_A1, 71},   {KEY_C3, 81},
    };
    for (const auto& [code, scanCode] : cases) {
        EXPECT_EQ(keyTextForCursesKey(code), scan(scanCode)) << "code " << code;
    }
}

TEST(TerminalKeys, KeysTheProgramHasNoUseForAreDropped) {
    for (int code : {KEY_MOUSE, KEY_F(13), KEY_BTAB, KEY_B2, -1}) {
        EXPECT_EQ(keyTextForCursesKey(code), "") << "code " << code;
    }
}

}  // namespace
}  // namespace kvtool
