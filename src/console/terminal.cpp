#include "console/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

#include "console/terminal_moves.h"
#include "core/control_flow.h"
#include "core/setup_failure.h"

// Last, and without its macros: they would rewrite names such as clear() and
// move(). Nothing after this point may include console/console.h, whose key
// names curses also defines.
#define NCURSES_NOMACROS
#include <curses.h>

namespace kvtool {

namespace {

// Process-wide, because signals are: only one Terminal exists at a time.
SCREEN* cursesScreen = nullptr;

// What the crash handler writes to put the terminal back, captured while it is
// still safe to ask the terminal database.
char resetSequence[512];
std::size_t resetLength = 0;
struct termios originalModes;
bool haveOriginalModes = false;

constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t MAX_HELD_KEYS = 256;

struct SavedHandler {
    int signal;
    struct sigaction action;
};
std::vector<SavedHandler> savedHandlers;

// Ctrl-S and Ctrl-Q reach the program as keys instead of stopping and
// starting the terminal's output (a screen frozen until Ctrl-Q looks like a
// hung program). cbreak() leaves ISIG alone, so Ctrl-C still interrupts.
// Curses is told these are its modes, so it comes back to them after a
// suspend; endwin and the signal handlers put back the modes of before.
void stopFlowControl() {
    struct termios modes {};
    if (tcgetattr(STDIN_FILENO, &modes) != 0) return;
    modes.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &modes) == 0) def_prog_mode();
}

// Async-signal-safe: for the crash handler and a second Ctrl-C.
extern "C" void restoreTerminalFromHandler() {
    if (resetLength > 0) {
        [[maybe_unused]] ssize_t written = ::write(STDOUT_FILENO, resetSequence, resetLength);
    }
    if (haveOriginalModes) tcsetattr(STDIN_FILENO, TCSANOW, &originalModes);
}

extern "C" void onCrashSignal(int signalNumber) {
    // Installed with SA_RESETHAND | SA_NODEFER: the raise below takes the
    // default action (core dump) at once.
    restoreTerminalFromHandler();
    raise(signalNumber);
}

void installCrashHandler(int signalNumber) {
    struct sigaction action {};
    action.sa_handler = onCrashSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    struct sigaction previous {};
    if (sigaction(signalNumber, &action, &previous) == 0) {
        savedHandlers.push_back({signalNumber, previous});
    }
}

void restoreCrashHandlers() {
    for (auto it = savedHandlers.rbegin(); it != savedHandlers.rend(); ++it) {
        sigaction(it->signal, &it->action, nullptr);
    }
    savedHandlers.clear();
}

// Appends a capability's string without its padding marks ("$<5>"), which
// only tputs understands.
void appendCapability(const char* name) {
    const char* value = tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return;
    for (const char* p = value; *p != '\0'; ++p) {
        if (p[0] == '$' && p[1] == '<') {
            const char* end = std::strchr(p, '>');
            if (end != nullptr) {
                p = end;
                continue;
            }
        }
        if (resetLength < sizeof resetSequence) resetSequence[resetLength++] = *p;
    }
}

void captureResetSequence() {
    resetLength = 0;
    appendCapability("sgr0");
    appendCapability("cnorm");
    appendCapability("rmkx");
    appendCapability("rmcup");
}

char printable(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) return ' ';
    if (byte > 127) return '?';
    return c;
}

std::string scanCode(int code) {
    return std::string(1, '\0') + static_cast<char>(code);
}

// Words joined by this stay on one line: "80 x 25" must not break.
constexpr char UNBROKEN = '\x01';

std::string sizeText(int columns, int rows) {
    return std::to_string(columns) + UNBROKEN + 'x' + UNBROKEN + std::to_string(rows);
}

// The words of `text` in lines of at most `width`, or nothing when a word is
// wider or the lines would be more than `height`.
std::vector<std::string> wrapped(const std::string& text, int width, int height) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(start, end - start);
        std::replace(word.begin(), word.end(), UNBROKEN, ' ');
        start = end + 1;
        if (static_cast<int>(word.size()) > width) return {};
        if (!lines.empty() && static_cast<int>(lines.back().size() + 1 + word.size()) <= width) {
            lines.back() += ' ' + word;
        } else {
            if (static_cast<int>(lines.size()) == height) return {};
            lines.push_back(std::move(word));
        }
    }
    return lines;
}

}  // namespace

std::vector<std::string> tooSmallMessage(int rows, int columns) {
    if (rows < 1 || columns < 1) return {};
    const std::string needed = sizeText(SCREEN_COLUMNS, SCREEN_ROWS);
    const std::string shown = sizeText(columns, rows);
    const std::string compact = std::to_string(SCREEN_COLUMNS) + 'x' + std::to_string(SCREEN_ROWS);
    // The three lines of a window wide enough for them, as they always were.
    const std::vector<std::string> full = {
        "The terminal is " + std::to_string(columns) + " x " + std::to_string(rows) + ".",
        "kvtool36 needs at least 80 x 25:",
        "please make the window larger.",
    };
    if (rows >= 3 && columns >= 32) return full;
    // Shorter and shorter, the size needed kept to the last.
    const std::string shorter[] = {
        "The terminal is " + shown + ". kvtool36 needs at least " + needed +
            ": please make the window larger.",
        "kvtool36 needs at least " + needed + ": please make the window larger.",
        "Terminal " + shown + ", needs " + needed + ": make it larger.",
        "kvtool36 needs at least " + needed + ".",
        "Needs " + needed + ".",
        needed,
        compact,
        // Stacked in a window narrower still: "80 x" over "25", "80x" over "25".
        std::to_string(SCREEN_COLUMNS) + " x " + std::to_string(SCREEN_ROWS),
        std::to_string(SCREEN_COLUMNS) + "x " + std::to_string(SCREEN_ROWS),
    };
    for (const std::string& text : shorter) {
        std::vector<std::string> lines = wrapped(text, columns, rows);
        if (!lines.empty()) return lines;
    }
    // One row narrower than "80x25": its first part, cut where it is whole.
    return {compact.substr(0, columns >= 3 ? 3 : static_cast<std::size_t>(columns))};
}

std::string keyTextForCursesKey(int code) {
    switch (code) {
        case KEY_BACKSPACE:
        case 127:
        case 8:
            return "\b";
        case KEY_ENTER:
        case 10:
        case 13:
            return "\r";
        case KEY_UP:
            return scanCode(72);
        case KEY_DOWN:
            return scanCode(80);
        case KEY_LEFT:
            return scanCode(75);
        case KEY_RIGHT:
            return scanCode(77);
        case KEY_HOME:
        case KEY_A1:
            return scanCode(71);
        case KEY_END:
        case KEY_C1:
            return scanCode(79);
        case KEY_PPAGE:
        case KEY_A3:
            return scanCode(73);
        case KEY_NPAGE:
        case KEY_C3:
            return scanCode(81);
        case KEY_IC:
            return scanCode(82);
        case KEY_DC:
            return scanCode(83);
        case KEY_F(11):
            return scanCode(133);
        case KEY_F(12):
            return scanCode(134);
        default:
            break;
    }
    if (code >= KEY_F(1) && code <= KEY_F(10)) return scanCode(59 + (code - KEY_F(1)));
    if (code >= 0 && code <= 255) return std::string(1, static_cast<char>(code));
    return {};
}

Terminal::Terminal(EventLoop& loop) : loop_(loop) {
    if (isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0) {
        throw SetupFailure{{"the screens need a terminal: standard input and output must be one"}};
    }
    if (cursesScreen != nullptr) throw std::logic_error("only one Terminal at a time");
    haveOriginalModes = tcgetattr(STDIN_FILENO, &originalModes) == 0;

    // Ours before curses starts: it installs its own SIGINT/SIGTERM/SIGWINCH
    // handlers only where none is set, and its SIGINT handler would end the
    // process without closing the serial port. The loop has SIGINT, SIGTERM
    // and SIGHUP from its start.
    loop_.endProgramOn(SIGQUIT);
    loop_.setLastResort(restoreTerminalFromHandler);
    loop_.onSignal(SIGWINCH, [this] { handleResize(false); });
    // Back from a stop (Ctrl-Z, then fg): the window may have changed
    // meanwhile and shows whatever the shell left. Taken as a resize, which
    // repaints it all.
    loop_.onSignal(SIGCONT, [this] { handleResize(true); });
    for (int signalNumber : CRASH_SIGNALS) installCrashHandler(signalNumber);

    set_escdelay(ESC_DELAY_MS);
    cursesScreen = newterm(nullptr, stdout, stdin);
    if (cursesScreen == nullptr) {
        releaseSignals();
        const char* term = std::getenv("TERM");
        throw SetupFailure{{std::string("cannot use the terminal (TERM=") +
                            (term != nullptr ? term : "not set") + ")"}};
    }
    set_term(cursesScreen);
    active_ = true;
    set_escdelay(ESC_DELAY_MS);
    cbreak();  // not raw(): Ctrl-C must still raise SIGINT
    noecho();
    nonl();  // Enter arrives as 13
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    // Curses's first refresh clears the screen; it draws nothing after it
    // (the grid is ours to write), so no later read of a key refreshes.
    wrefresh(stdscr);
    codes_ = terminalCodes();
    windowRows_ = getmaxy(stdscr);
    windowColumns_ = getmaxx(stdscr);
    stopFlowControl();
    curs_set(1);
    captureResetSequence();
    // Taking the keys as they come keeps a wait that does not read them from
    // spinning, and is how keys reach takeKey once the terminal had no more.
    keyboard_ = loop_.watch(STDIN_FILENO, [this](short revents) {
        // The terminal went away without a hang-up signal.
        if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) throw EndProgram{128 + SIGHUP};
        if ((revents & POLLIN) != 0) readAvailableKeys();
    });
    lastDraw_ = std::chrono::steady_clock::now() - REDRAW_INTERVAL;
}

void Terminal::releaseSignals() {
    restoreCrashHandlers();
    for (int signalNumber : {SIGCONT, SIGWINCH, SIGQUIT}) loop_.releaseSignal(signalNumber);
    loop_.setLastResort(nullptr);
}

Terminal::~Terminal() {
    restore();
}

void Terminal::restore() {
    if (!active_) return;
    active_ = false;
    pending_ = nullptr;
    // Curses leaves the cursor on the last row from where it believes the
    // cursor is: it is told, with an absolute move, where the redraws left
    // it. mvcur writes through the C library's standard output, not curses's
    // own buffer: flushed now, the move goes out before endwin's, not after
    // it at the program's exit, where it would put the shell's prompt
    // mid-screen.
    const int row = atRow_ >= 0 ? atRow_ : cursorRow_ - 1;
    const int column = atRow_ >= 0 ? atColumn_ : cursorColumn_ - 1;
    mvcur(-1, -1, row, column);
    std::fflush(stdout);
    endwin();
    // Curses puts back the modes of the terminal it writes to; standard input
    // gets its own back too, in case it is another one.
    if (haveOriginalModes) tcsetattr(STDIN_FILENO, TCSANOW, &originalModes);
    delscreen(cursesScreen);
    cursesScreen = nullptr;
    loop_.unwatch(keyboard_);
    releaseSignals();
    resetLength = 0;
}

bool Terminal::largeEnough() const {
    return windowRows_ >= SCREEN_ROWS && windowColumns_ >= SCREEN_COLUMNS;
}

void Terminal::readAvailableKeys() {
    if (!active_) return;
    for (;;) {
        const int code = wgetch(stdscr);
        if (code == ERR) {
            keysTaken_ = true;
            break;
        }
        // Queued by resizeterm: the resize itself came in as SIGWINCH.
        if (code == KEY_RESIZE) continue;
        std::string key = keyTextForCursesKey(code);
        // Like a full keyboard buffer: keys beyond it are dropped.
        if (!key.empty() && keys_.size() < MAX_HELD_KEYS) keys_.push_back(std::move(key));
    }
}

std::string Terminal::takeKey() {
    // Once the terminal has nothing more to give, keys come in through the
    // idle hook, which watches standard input: asking curses again here would
    // cost a system call on every pass of every wait.
    if (keys_.empty() && !keysTaken_) readAvailableKeys();
    // Keys typed while the screen cannot be shown wait until it can.
    if (keys_.empty() || !largeEnough()) return {};
    std::string key = std::move(keys_.front());
    keys_.pop_front();
    return key;
}

ClockReading Terminal::readClock() {
    return clock_.read();
}

void Terminal::idle(double maxSeconds) {
    rest(maxSeconds, 0.0);
}

void Terminal::idleHoldingOffBytes(double maxSeconds, double holdOffSeconds) {
    rest(maxSeconds, holdOffSeconds);
}

// Polls until the first of: the rest's end, a key, a serial byte (once the
// hold-off is over), a signal. A redraw held back by the throttle is drawn
// when it falls due and the rest goes on: the wait that idles need not pass
// again for it.
void Terminal::rest(double maxSeconds, double holdOffSeconds) {
    loop_.dispatchSignals();
    const bool keyWait = std::isinf(maxSeconds);
    if (keyWait && !keys_.empty() && largeEnough()) return;
    // Before a wait for a key, whatever the screen holds is shown at once.
    if (keyWait && pending_ != nullptr) draw(*pending_);

    using Seconds = std::chrono::duration<double>;
    const auto start = std::chrono::steady_clock::now();
    const double total = keyWait ? WAIT_FOREVER : std::max(0.0, maxSeconds);
    const double holdOff = keyWait ? 0.0 : std::max(0.0, holdOffSeconds);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = Seconds(now - start).count();
        const double left = std::max(0.0, total - elapsed);
        double slice = left;
        if (pending_ != nullptr) {
            const auto due = lastDraw_ + REDRAW_INTERVAL;
            if (now >= due) {
                draw(*pending_);
            } else {
                slice = std::min(slice, Seconds(due - now).count());
            }
        }
        // A wait for a key does not care about serial bytes, nor does the
        // hold-off.
        const bool wakeForBytes = !keyWait && elapsed >= holdOff;
        if (!keyWait && !wakeForBytes) slice = std::min(slice, holdOff - elapsed);
        if (loop_.wait(slice, wakeForBytes) != EventLoop::WaitEnd::Deadline || slice >= left) {
            return;
        }
    }
}

void Terminal::present(const Screen& screen, bool now) {
    if (!active_) return;
    const auto time = std::chrono::steady_clock::now();
    if (now || time - lastDraw_ >= REDRAW_INTERVAL) {
        draw(screen);
    } else {
        pending_ = &screen;
    }
}

void Terminal::draw(const Screen& screen) {
    pending_ = nullptr;
    lastDraw_ = std::chrono::steady_clock::now();
    bool changed = !haveGrid_;
    for (std::size_t row = 0; row < SCREEN_ROWS; ++row) {
        const std::string_view text = screen.rowView(static_cast<int>(row) + 1);
        if (haveGrid_ && std::equal(text.begin(), text.end(), screenRows_[row].begin())) {
            continue;
        }
        std::copy(text.begin(), text.end(), screenRows_[row].begin());
        std::transform(text.begin(), text.end(), grid_[row].begin(), printable);
        rowChanged_[row] = true;
        changed = true;
    }
    const int cursorRow = std::clamp(screen.cursorRow(), 1, SCREEN_ROWS);
    const int cursorColumn = std::clamp(screen.cursorColumn(), 1, SCREEN_COLUMNS);
    if (cursorRow != cursorRow_ || cursorColumn != cursorColumn_) changed = true;
    cursorRow_ = cursorRow;
    cursorColumn_ = cursorColumn;
    haveGrid_ = true;
    if (!changed && drawnGridValid_) return;
    if (largeEnough()) {
        drawGrid();
    } else {
        drawTooSmallMessage();
    }
}

// The runs of a row's cells that differ from what the terminal shows:
// cells that stay between two changes go along when the gap is shorter than
// a cursor movement would be. Calls `run(first, length)` for each.
template <typename Run>
void forEachChangedRun(const std::array<char, SCREEN_COLUMNS>& wanted,
                       const std::array<char, SCREEN_COLUMNS>& shown, Run run) {
    constexpr int GAP_WORTH_A_MOVE = 4;
    const auto differs = [&](int column) {
        return wanted[static_cast<std::size_t>(column)] != shown[static_cast<std::size_t>(column)];
    };
    int column = 0;
    while (column < SCREEN_COLUMNS) {
        if (!differs(column)) {
            ++column;
            continue;
        }
        const int first = column;
        int last = column;
        for (++column; column < SCREEN_COLUMNS && column - last <= GAP_WORTH_A_MOVE; ++column) {
            if (differs(column)) last = column;
        }
        run(first, last - first + 1);
        column = last + 1;
    }
}

const std::string& Terminal::moveTo(int row, int column) {
    std::string& move = moves_[static_cast<std::size_t>(row * SCREEN_COLUMNS + column)];
    if (move.empty()) move = cursorAddress(row, column);
    return move;
}

// The shortest way there from where the terminal's cursor is: nothing, a
// carriage return, a step left, the cells on the way written again, a
// column address, or the full cursor address.
void Terminal::moveCursor(int row, int column) {
    if (row == atRow_ && column == atColumn_) return;
    const std::string& address = moveTo(row, column);
    std::size_t best = address.size();
    enum class Way { Address, Return, Left, Rewrite, Column } way = Way::Address;
    if (row == atRow_ && atColumn_ >= 0) {
        const auto consider = [&](Way candidate, std::size_t length) {
            if (length > 0 && length < best) {
                best = length;
                way = candidate;
            }
        };
        if (column == 0) consider(Way::Return, codes_.carriageReturn.size());
        if (column == atColumn_ - 1) consider(Way::Left, codes_.cursorLeft.size());
        if (column > atColumn_)
            consider(Way::Rewrite, static_cast<std::size_t>(column - atColumn_));
        std::string& columnMove = columnMoves_[static_cast<std::size_t>(column)];
        if (columnMove.empty()) columnMove = columnAddress(column);
        consider(Way::Column, columnMove.size());
    }
    switch (way) {
        case Way::Address:
            output_ += address;
            break;
        case Way::Return:
            output_ += codes_.carriageReturn;
            break;
        case Way::Left:
            output_ += codes_.cursorLeft;
            break;
        case Way::Rewrite: {
            const auto& cells = shown_[static_cast<std::size_t>(row)];
            output_.append(cells.data() + atColumn_, static_cast<std::size_t>(column - atColumn_));
            break;
        }
        case Way::Column:
            output_ += columnMoves_[static_cast<std::size_t>(column)];
            break;
    }
    atRow_ = row;
    atColumn_ = column;
}

// Writes cells first..first+length-1 of a row as the grid has them. The
// bottom-right cell is left out on a terminal that wraps as soon as the last
// column is written: writing it would scroll the whole screen up. (None of
// the terminal database's entries that wrap so can switch the margins off.)
void Terminal::writeRun(int row, int first, int length) {
    const auto index = static_cast<std::size_t>(row);
    const auto& wanted = grid_[index];
    moveCursor(row, first);
    const bool lastCell = row == SCREEN_ROWS - 1 && first + length == SCREEN_COLUMNS;
    const int written = lastCell && codes_.wrapsAtOnce ? length - 1 : length;
    output_.append(wanted.data() + first, static_cast<std::size_t>(written));
    std::copy_n(wanted.begin() + first, length, shown_[index].begin() + first);
    atColumn_ = first + written;
    // Past the last column the cursor waits for a wrap, or has wrapped.
    if (atColumn_ >= SCREEN_COLUMNS) atRow_ = atColumn_ = -1;
}

// From a terminal that may show anything: cleared, or where it cannot be,
// every cell written.
void Terminal::startAfresh() {
    if (!codes_.clearScreen.empty()) {
        output_ += codes_.clearScreen;
        for (auto& row : shown_) row.fill(' ');
        atRow_ = atColumn_ = 0;
    } else {
        for (auto& row : shown_) row.fill('\0');  // differs from every cell shown
        atRow_ = atColumn_ = -1;
    }
    rowChanged_.fill(true);
    shownValid_ = true;
}

void Terminal::writeOutput() {
    std::size_t written = 0;
    while (written < output_.size()) {
        const ssize_t result =
            ::write(STDOUT_FILENO, output_.data() + written, output_.size() - written);
        if (result > 0) {
            written += static_cast<std::size_t>(result);
        } else if (result < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // the terminal has gone: the idle hook sees it
        }
    }
    output_.clear();
}

// The changed runs of the changed rows, each after the shortest cursor
// movement, and the cursor's place, in one write.
void Terminal::drawGrid() {
    output_.clear();
    if (!shownValid_) startAfresh();
    tooSmallShown_ = false;
    for (int row = 0; row < SCREEN_ROWS; ++row) {
        const auto index = static_cast<std::size_t>(row);
        if (!rowChanged_[index]) continue;
        rowChanged_[index] = false;
        forEachChangedRun(grid_[index], shown_[index],
                          [&](int first, int length) { writeRun(row, first, length); });
    }
    moveCursor(cursorRow_ - 1, cursorColumn_ - 1);
    writeOutput();
    drawnGridValid_ = true;
}

void Terminal::drawTooSmallMessage() {
    output_.clear();
    output_ += codes_.clearScreen;
    const std::vector<std::string> lines = tooSmallMessage(windowRows_, windowColumns_);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        // The window's bottom-right cell would scroll it on such a terminal.
        if (codes_.wrapsAtOnce && static_cast<int>(i) == windowRows_ - 1 &&
            static_cast<int>(line.size()) == windowColumns_) {
            line.pop_back();
        }
        output_ += cursorAddress(static_cast<int>(i), 0);
        output_ += line;
    }
    output_ += cursorAddress(0, 0);
    writeOutput();
    atRow_ = atColumn_ = 0;
    tooSmallShown_ = true;
    drawnGridValid_ = false;
    shownValid_ = false;
}

void Terminal::handleResize(bool continued) {
    if (!active_) return;
    if (continued) {
        // Curses takes its modes back after a Ctrl-Z it saw itself; after a
        // stop it did not see (SIGSTOP), the terminal keeps the shell's line
        // editing and echo until the program's own modes are put back.
        reset_prog_mode();
    }
    struct winsize size {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0 &&
        (size.ws_row != windowRows_ || size.ws_col != windowColumns_)) {
        windowRows_ = size.ws_row;
        windowColumns_ = size.ws_col;
        // For the size curses knows when it gives the terminal back (the
        // cursor goes to the last row); its window, which it never draws,
        // is not to be refreshed by the next read of a key.
        resizeterm(size.ws_row, size.ws_col);
        untouchwin(stdscr);
    }
    // The window may show anything now: what the terminal kept or reflowed,
    // or the shell's screen after a stop.
    shownValid_ = false;
    atRow_ = atColumn_ = -1;
    if (largeEnough()) {
        if (haveGrid_) drawGrid();
    } else {
        drawTooSmallMessage();
    }
}

void Terminal::beep() {
    if (active_) ::beep();
}

void Terminal::tone(int, int) {
    // A terminal has one sound: its bell.
    if (active_) ::beep();
}

}  // namespace kvtool
