// The 25 x 80 character grid with its cursor: rows 1..24 scroll together,
// row 25 never scrolls. Placement rules of the program's text live here.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kvtool {

inline constexpr int SCREEN_ROWS = 25;
inline constexpr int SCREEN_COLUMNS = 80;

class Screen {
  public:
    Screen();

    void clear();
    void moveTo(int row, int column);
    int cursorRow() const { return row_; }
    // After the 80th character of a row the cursor stays at column 80 with a
    // wrap pending; the next character (or a line end) moves to the next row.
    int cursorColumn() const { return column_; }
    bool wrapPending() const { return pendingWrap_; }

    // The text of one row (1..25), always 80 characters.
    std::string rowText(int row) const;
    // The same without a copy; valid while the screen lives and until it changes.
    std::string_view rowView(int row) const;
    char at(int row, int column) const;

    // Raw character output at the cursor with wrap at column 80 and
    // scrolling of rows 1..24 (the placement check is the console's).
    void put(std::string_view text);
    void lineEnd();
    // How often rows 1..24 have scrolled up since the screen was made: text
    // written there has moved up by the difference since, row 25 never moves.
    unsigned long scrollCount() const { return scrolls_; }

  private:
    void scrollUp();
    std::array<std::array<char, SCREEN_COLUMNS>, SCREEN_ROWS> cells_{};
    int row_ = 1;
    int column_ = 1;
    bool pendingWrap_ = false;
    unsigned long scrolls_ = 0;
};

}  // namespace kvtool
