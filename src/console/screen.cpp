#include "console/screen.h"

#include <stdexcept>

namespace kvtool {

namespace {
constexpr int LAST_SCROLLING_ROW = 24;
}

Screen::Screen() {
    clear();
}

void Screen::clear() {
    for (auto& row : cells_) row.fill(' ');
    row_ = 1;
    column_ = 1;
    pendingWrap_ = false;
}

void Screen::moveTo(int row, int column) {
    if (row < 1 || row > SCREEN_ROWS || column < 1 || column > SCREEN_COLUMNS) {
        throw std::out_of_range("cursor position outside the 25 x 80 screen");
    }
    row_ = row;
    column_ = column;
    pendingWrap_ = false;
}

std::string Screen::rowText(int row) const {
    const auto& cells = cells_.at(static_cast<std::size_t>(row - 1));
    return std::string(cells.begin(), cells.end());
}

std::string_view Screen::rowView(int row) const {
    const auto& cells = cells_.at(static_cast<std::size_t>(row - 1));
    return std::string_view(cells.data(), cells.size());
}

char Screen::at(int row, int column) const {
    return cells_.at(static_cast<std::size_t>(row - 1)).at(static_cast<std::size_t>(column - 1));
}

void Screen::put(std::string_view text) {
    for (char c : text) {
        // A full row moves on only when a further character comes, so a row
        // of exactly 80 characters never scrolls the window by itself.
        if (pendingWrap_) lineEnd();
        cells_[static_cast<std::size_t>(row_ - 1)][static_cast<std::size_t>(column_ - 1)] = c;
        if (column_ == SCREEN_COLUMNS) {
            pendingWrap_ = true;
        } else {
            ++column_;
        }
    }
}

void Screen::lineEnd() {
    pendingWrap_ = false;
    column_ = 1;
    if (row_ < LAST_SCROLLING_ROW) {
        ++row_;
        return;
    }
    // Row 24 and the fixed row 25 both scroll the text window and land on row 24.
    scrollUp();
    row_ = LAST_SCROLLING_ROW;
}

void Screen::scrollUp() {
    for (int row = 1; row < LAST_SCROLLING_ROW; ++row) {
        cells_[static_cast<std::size_t>(row - 1)] = cells_[static_cast<std::size_t>(row)];
    }
    cells_[LAST_SCROLLING_ROW - 1].fill(' ');
    ++scrolls_;
}

}  // namespace kvtool
