// Plain helpers to read the screen grid in tests: a framed dump, text search,
// row comparison. GoogleTest-free; screen_assertions.h builds on them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "console/screen.h"

namespace kvtool::testing {

struct ScreenPosition {
    int row = 0;
    int column = 0;
};

// All 25 rows framed with row numbers and a column ruler, and the cursor.
std::string screenDump(const Screen& screen);

// The first place the text stands on one row (rows searched top to bottom).
std::optional<ScreenPosition> findText(const Screen& screen, std::string_view text);

// `length` characters of a row from a column (cut at column 80).
std::string textOf(const Screen& screen, int row, int column, int length);

// The row text with its trailing blanks removed.
std::string trimmedRow(const Screen& screen, int row);

// Empty when the row, trailing blanks aside, is exactly `expected`; else a
// description of the difference.
std::string rowMismatch(const Screen& screen, int row, std::string_view expected);

}  // namespace kvtool::testing
