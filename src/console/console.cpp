#include "console/console.h"

#include <string>
#include <vector>

#include "numbers/number_form.h"

namespace kvtool {

namespace {
constexpr int PRINT_ZONE_WIDTH = 14;
constexpr int STATUS_ROW = 25;
constexpr int STATUS_COLUMN = 57;

bool isPrintable(const std::string& key) {
    // Scan-code keys are two characters long and fail the size test; Enter, Backspace and Esc lie
    // below the blank.
    return key.size() == 1 && key[0] >= ' ' && key[0] <= '~';
}
}  // namespace

Console::Console(ConsoleDevice& device) : device_(device) {}

void Console::clearScreen() {
    screen_.clear();
}
void Console::moveTo(int row, int column) {
    screen_.moveTo(row, column);
}
void Console::moveToColumn(int column) {
    screen_.moveTo(screen_.cursorRow(), column);
}
int Console::cursorRow() const {
    return screen_.cursorRow();
}
int Console::cursorColumn() const {
    return screen_.cursorColumn();
}

void Console::hideSoftKeyLine() {
    // Our screen has no soft-key line: row 25 always belongs to the program,
    // so there is nothing to hide and what the program wrote there stays.
}

void Console::placeItem(std::string_view text) {
    // An item that does not fit into the rest of the row starts on the next
    // one; a pending wrap counts as a cursor past column 80.
    const int column = screen_.wrapPending() ? SCREEN_COLUMNS + 1 : screen_.cursorColumn();
    // At column 75 six cells are left, so six characters stay and seven move to the next row. In
    // column 1 an item stays even if it is longer than a row, as a new row would give it no more
    // room.
    if (column != 1 && static_cast<int>(text.size()) > SCREEN_COLUMNS - column + 1) {
        screen_.lineEnd();
    }
    screen_.put(text);
}

void Console::writeText(std::string_view text) {
    placeItem(text);
}

void Console::writeAt(int row, int column, std::string_view text) {
    moveTo(row, column);
    placeItem(text);
}

void Console::writeLine(std::string_view text) {
    placeItem(text);
    screen_.lineEnd();
}

void Console::nextPrintZone() {
    // p counts the cells already used in the row, which is all 80 when a wrap is pending.
    const int p = screen_.wrapPending() ? SCREEN_COLUMNS : screen_.cursorColumn() - 1;
    const int blanks = PRINT_ZONE_WIDTH - p % PRINT_ZONE_WIDTH;
    // A zone is used only if all its 14 cells fit. From column 5, p is 4 and 10 blanks lead to
    // column 15. From column 57, p is 56 and the 24 cells left are fewer than 14 + 14, so the row
    // ends instead.
    if (SCREEN_COLUMNS - p < blanks + PRINT_ZONE_WIDTH) {
        if (p != 0) screen_.lineEnd();
        return;
    }
    screen_.put(std::string(static_cast<std::size_t>(blanks), ' '));
}

void Console::writeNumberText(const std::string& text, bool lineEnd) {
    // The trailing blank is part of the item and counts when the fit is tested: a number of four
    // characters needs five cells.
    placeItem(text + " ");
    if (lineEnd) screen_.lineEnd();
}

void Console::writeNumber(std::int16_t value, bool lineEnd) {
    writeNumberText(plainNumber(value), lineEnd);
}
void Console::writeNumber(std::int32_t value, bool lineEnd) {
    writeNumberText(plainNumber(value), lineEnd);
}
void Console::writeNumber(float value, bool lineEnd) {
    writeNumberText(plainNumber(value), lineEnd);
}
void Console::writeNumber(double value, bool lineEnd) {
    writeNumberText(plainNumber(value), lineEnd);
}

void Console::writeFormatted(std::string_view format, float value, bool lineEnd) {
    // Goes to the grid directly, without placeItem, so a formatted field is not moved whole to the
    // next row.
    screen_.put(formatField(format, value, false));
    if (lineEnd) screen_.lineEnd();
}

void Console::writeFormatted(std::string_view format, double value, bool lineEnd) {
    screen_.put(formatField(format, value, true));
    if (lineEnd) screen_.lineEnd();
}

void Console::clearStatusLine() {
    screen_.moveTo(STATUS_ROW, 1);
    screen_.put(std::string(SCREEN_COLUMNS, ' '));
    // The blanks fill the row to its last column, so the cursor has to be set again before
    // anything else is written.
    screen_.moveTo(STATUS_ROW, STATUS_COLUMN);
}

std::string Console::readKey() {
    // Once is enough, as nothing in the loop changes the grid.
    device_.present(screen_, true);
    for (;;) {
        // Keys are taken before idling, so one that is already waiting returns at once. An idle
        // that ends without a key just leads to another round.
        std::string key = device_.takeKey();
        if (!key.empty()) return key;
        device_.idle(WAIT_FOREVER);
    }
}

std::string Console::pollKey() {
    // Does not present the screen; a polling loop shows its output through idle.
    return device_.takeKey();
}

std::string Console::readEntryLine() {
    std::string line;
    // Holds one element for each character of line. Both grow and shrink together, so back() is
    // valid whenever line is not empty.
    std::vector<EchoedCharacter> echoed;
    for (;;) {
        const std::string key = readKey();
        if (key == KEY_ENTER) return line;
        if (key == KEY_BACKSPACE) {
            if (!line.empty()) {
                line.pop_back();
                eraseEcho(echoed.back());
                echoed.pop_back();
            }
        } else if (isPrintable(key)) {
            if (line.size() >= ENTRY_LENGTH_LIMIT) {
                device_.beep();
            } else {
                line += key;
                screen_.put(key);
                // The cursor has moved one past the echoed character, except after column 80,
                // where the wrap is still pending. The scroll count is also taken after the echo,
                // so a scroll caused by this character is already in its row.
                const int column =
                    screen_.wrapPending() ? SCREEN_COLUMNS : screen_.cursorColumn() - 1;
                echoed.push_back({screen_.cursorRow(), column, screen_.scrollCount()});
            }
        }
    }
}

void Console::eraseEcho(const EchoedCharacter& echo) {
    // An entry that wraps scrolls the text window, taking its earlier
    // characters up with it; those typed on row 25 stay where they are.
    int row = echo.row;
    // A character echoed on row 24 at scroll count 3 is found on row 22 once the count is 5.
    if (row < SCREEN_ROWS) row -= static_cast<int>(screen_.scrollCount() - echo.scrolls);
    // The caller has already dropped the character from the entry, so only the screen is left
    // alone.
    if (row < 1) return;  // scrolled out of sight
    screen_.moveTo(row, echo.column);
    screen_.put(" ");
    // Writing the blank moved the cursor on; going back lets the next character take the freed
    // cell.
    screen_.moveTo(row, echo.column);
}

double Console::inputNumber(std::string_view prompt, NumberKind kind, bool lineEnd) {
    for (;;) {
        writeText(prompt);
        writeText("? ");
        const std::string line = readEntryLine();
        if (lineEnd) screen_.lineEnd();
        // Only a valid number ends the loop. Esc is no way out, since readEntryLine ignores it,
        // and a refused entry brings the prompt again.
        const EntryResult result = parseEntry(line, kind);
        if (result.status == EntryStatus::Valid) return result.value;
        screen_.lineEnd();
        if (result.status == EntryStatus::Overflow) {
            screen_.put("Overflow");
            screen_.lineEnd();
        }
        screen_.put("Redo from start");
        screen_.lineEnd();
    }
}

void Console::beep() {
    device_.beep();
}
void Console::tone(int frequency, int duration) {
    device_.tone(frequency, duration);
}

ClockReading Console::readClock() {
    return device_.readClock();
}

EventLoop* Console::eventLoop() {
    return device_.eventLoop();
}

void Console::idle(double maxSeconds) {
    // Presenting first makes what a loop has just written visible while it idles.
    device_.present(screen_, false);
    device_.idle(maxSeconds);
}

void Console::idleHoldingOffBytes(double maxSeconds, double holdOffSeconds) {
    device_.present(screen_, false);
    device_.idleHoldingOffBytes(maxSeconds, holdOffSeconds);
}

}  // namespace kvtool
