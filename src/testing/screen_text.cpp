/*
 * Reads the character grid of a screen for tests, with rows and columns counted from 1. The
 * comparison in rowMismatch() works on rows without trailing blanks, while findText() and textOf()
 * see the full row text.
 */
#include "testing/screen_text.h"

#include <algorithm>

namespace kvtool::testing {

std::string screenDump(const Screen& screen) {
    std::string ruler = "    ";
    for (int column = 1; column <= SCREEN_COLUMNS; ++column) {
        // Each tenth column shows its tens digit, 10 as '1' and 80 as '8'. The four leading blanks
        // of the ruler match the width of "NN |" before each row.
        ruler += column % 10 == 0 ? static_cast<char>('0' + column / 10 % 10) : '.';
    }
    std::string dump = ruler + "\n";
    for (int row = 1; row <= SCREEN_ROWS; ++row) {
        std::string number = std::to_string(row);
        if (number.size() < 2) number.insert(0, " ");
        dump += number + " |" + screen.rowText(row) + "|\n";
    }
    dump += "cursor at row " + std::to_string(screen.cursorRow()) + ", column " +
            std::to_string(screen.cursorColumn()) + (screen.wrapPending() ? " (wrap pending)" : "");
    return dump;
}

std::optional<ScreenPosition> findText(const Screen& screen, std::string_view text) {
    for (int row = 1; row <= SCREEN_ROWS; ++row) {
        // The search stays within one row, so text that runs on into the next row is not found.
        const std::size_t at = screen.rowText(row).find(text);
        if (at != std::string::npos) return ScreenPosition{row, static_cast<int>(at) + 1};
    }
    return std::nullopt;
}

std::string textOf(const Screen& screen, int row, int column, int length) {
    // These checks come before the casts: column 0 or a negative length would turn into a huge
    // unsigned value.
    if (column < 1 || column > SCREEN_COLUMNS || length <= 0) return {};
    return screen.rowText(row).substr(static_cast<std::size_t>(column - 1),
                                      static_cast<std::size_t>(length));
}

std::string trimmedRow(const Screen& screen, int row) {
    std::string text = screen.rowText(row);
    // On a blank row find_last_not_of() gives npos, and npos + 1 wraps to 0, so the whole text is
    // erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

std::string rowMismatch(const Screen& screen, int row, std::string_view expected) {
    std::string wanted(expected);
    wanted.erase(std::min(wanted.size(), wanted.find_last_not_of(' ') + 1));
    const std::string actual = trimmedRow(screen, row);
    if (actual == wanted) return {};
    // When one text is the start of the other, the difference lies just past the shorter: "Ab"
    // against "Abc" differs from column 3.
    std::size_t differsAt = 0;
    while (differsAt < actual.size() && differsAt < wanted.size() &&
           actual[differsAt] == wanted[differsAt]) {
        ++differsAt;
    }
    return "row " + std::to_string(row) + " differs from column " + std::to_string(differsAt + 1) +
           ":\n  expected \"" + wanted + "\"\n  found    \"" + actual + "\"";
}

}  // namespace kvtool::testing
