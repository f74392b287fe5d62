// Assertions on the screen grid for GoogleTest, with the whole screen shown
// on failure:
//     EXPECT_TRUE(rowIs(screen, 3, " Channel  3"));
//     EXPECT_TRUE(textAt(screen, 25, 57, "Done"));
//     EXPECT_TRUE(screenShows(screen, "Redo from start"));
//     EXPECT_TRUE(screenIs(screen, {"", "", " Title", ...}));  // all 25 rows
// Include only from tests (it brings in GoogleTest).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "console/screen.h"
#include "testing/screen_text.h"

namespace kvtool::testing {

inline ::testing::AssertionResult rowIs(const Screen& screen, int row, std::string_view expected) {
    const std::string mismatch = rowMismatch(screen, row, expected);
    if (mismatch.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << mismatch << "\n" << screenDump(screen);
}

inline ::testing::AssertionResult textAt(const Screen& screen, int row, int column,
                                         std::string_view expected) {
    const std::string actual = textOf(screen, row, column, static_cast<int>(expected.size()));
    if (actual == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "at row " << row << ", column " << column << ": expected \"" << expected
           << "\", found \"" << actual << "\"\n"
           << screenDump(screen);
}

inline ::testing::AssertionResult screenShows(const Screen& screen, std::string_view text) {
    if (findText(screen, text)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text << "\" is nowhere on the screen\n"
                                         << screenDump(screen);
}

// The whole screen at once: rows 1..25 as `rows` give them (trailing blanks
// aside; missing rows are blank). Every row that differs is named.
inline ::testing::AssertionResult screenIs(const Screen& screen,
                                           const std::vector<std::string>& rows) {
    std::string mismatches;
    for (int row = 1; row <= SCREEN_ROWS; ++row) {
        const auto index = static_cast<std::size_t>(row - 1);
        const std::string_view expected = index < rows.size() ? rows[index] : std::string_view{};
        const std::string mismatch = rowMismatch(screen, row, expected);
        if (!mismatch.empty()) mismatches += mismatch + "\n";
    }
    if (rows.size() > static_cast<std::size_t>(SCREEN_ROWS))
        mismatches += "more than 25 rows given\n";
    if (mismatches.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << mismatches << screenDump(screen);
}

inline ::testing::AssertionResult cursorAt(const Screen& screen, int row, int column) {
    if (screen.cursorRow() == row && screen.cursorColumn() == column) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "cursor expected at row " << row << ", column " << column << "\n"
           << screenDump(screen);
}

}  // namespace kvtool::testing
