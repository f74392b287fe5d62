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
#include "console/terminal_start.h"
#include "core/control_flow.h"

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
        throw std::runtime_error(
            "the screens need a terminal: standard input and output must be one");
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
        throw std::runtime_error(std::string("cannot use the terminal (TERM=") +
                                 (term != nullptr ? term : "not set") + ")");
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
    // Curses would poll standard input twice in every screen update to see
    // whether typing should cut it short; a redraw here is a few cells, and
    // keys are read between the waits anyway.
    typeahead(-1);
    directWrites_ = haveWritableCursorAddress();
    // Before anything is drawn, so that every redraw is one write.
    leaveCursesFirstStart();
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
    // cursor is: after direct redraws it is told, with an absolute move.
    // mvcur writes through the C library's standard output, not curses's own
    // buffer: flushed now, the move goes out before endwin's, not after it at
    // the program's exit, where it would put the shell's prompt mid-screen.
    if (cursesBehind_) {
        mvcur(-1, -1, cursorRow_ - 1, cursorColumn_ - 1);
        std::fflush(stdout);
    }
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
    return getmaxy(stdscr) >= SCREEN_ROWS && getmaxx(stdscr) >= SCREEN_COLUMNS;
}

void Terminal::readAvailableKeys() {
    if (!active_) return;
    for (;;) {
        const int code = wgetch(stdscr);
        if (code == ERR) {
            keysTaken_ = true;
            break;
        }
        if (code == KEY_RESIZE) {
            handleResize(false);
            continue;
        }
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

// Hands curses the changed runs of a row.
void Terminal::drawRowChanges(int row) {
    const auto& wanted = grid_[static_cast<std::size_t>(row)];
    auto& held = inCurses_[static_cast<std::size_t>(row)];
    forEachChangedRun(wanted, held, [&](int first, int length) {
        // The bottom-right cell reports an error (the cursor cannot move on)
        // although the character is shown.
        mvwaddnstr(stdscr, row, first, wanted.data() + first, length);
    });
    held = wanted;
}

const std::string& Terminal::moveTo(int row, int column) {
    std::string& move = moves_[static_cast<std::size_t>(row * SCREEN_COLUMNS + column)];
    if (move.empty()) move = cursorAddress(row, column);
    return move;
}

// Once curses has drawn the whole grid, a redraw writes the changed runs
// itself, each after a cursor address, and the cursor's place, in one
// write: curses would price every movement anew (most of a live reading's
// cost) for the same bytes. Curses's picture of the terminal falls behind;
// it repaints the whole screen the next time it draws. False where the
// terminal needs curses: a cursor address with padding, or a change in the
// bottom-right cell, where writing may scroll the screen.
bool Terminal::writeChangesDirectly() {
    constexpr auto LAST_ROW = static_cast<std::size_t>(SCREEN_ROWS - 1);
    constexpr auto LAST_COLUMN = static_cast<std::size_t>(SCREEN_COLUMNS - 1);
    if (!directWrites_) return false;
    if (grid_[LAST_ROW][LAST_COLUMN] != inCurses_[LAST_ROW][LAST_COLUMN]) return false;
    output_.clear();
    for (int row = 0; row < SCREEN_ROWS; ++row) {
        const auto index = static_cast<std::size_t>(row);
        if (!rowChanged_[index]) continue;
        const auto& wanted = grid_[index];
        forEachChangedRun(wanted, inCurses_[index], [&](int first, int length) {
            output_ += moveTo(row, first);
            output_.append(wanted.data() + first, static_cast<std::size_t>(length));
        });
        inCurses_[index] = wanted;
        rowChanged_[index] = false;
    }
    output_ += moveTo(cursorRow_ - 1, cursorColumn_ - 1);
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
    cursesBehind_ = true;
    drawnGridValid_ = true;
    return true;
}

void Terminal::drawGrid() {
    if (tooSmallShown_) {
        werase(stdscr);
        tooSmallShown_ = false;
        cursesInStep_ = false;
    }
    if (cursesInStep_ && writeChangesDirectly()) return;
    catchCursesUp();
    for (int row = 0; row < SCREEN_ROWS; ++row) {
        const auto index = static_cast<std::size_t>(row);
        if (!cursesInStep_) {
            mvwaddnstr(stdscr, row, 0, grid_[index].data(), SCREEN_COLUMNS);
            inCurses_[index] = grid_[index];
        } else if (rowChanged_[index]) {
            drawRowChanges(row);
        }
        rowChanged_[index] = false;
    }
    cursesInStep_ = true;
    wmove(stdscr, cursorRow_ - 1, cursorColumn_ - 1);
    wrefresh(stdscr);
    drawnGridValid_ = true;
}

// Before curses draws again after direct writes: it neither holds the cells
// they wrote nor knows where they left the cursor, so it clears and repaints.
void Terminal::catchCursesUp() {
    if (!cursesBehind_) return;
    cursesBehind_ = false;
    cursesInStep_ = false;
    clearok(curscr, TRUE);
}

void Terminal::drawTooSmallMessage() {
    catchCursesUp();
    werase(stdscr);
    const std::vector<std::string> lines = tooSmallMessage(getmaxy(stdscr), getmaxx(stdscr));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The bottom-right cell reports an error although it is shown.
        mvwaddnstr(stdscr, static_cast<int>(i), 0, lines[i].c_str(),
                   static_cast<int>(lines[i].size()));
    }
    wmove(stdscr, 0, 0);
    wrefresh(stdscr);
    tooSmallShown_ = true;
    drawnGridValid_ = false;
    cursesInStep_ = false;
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
        (size.ws_row != getmaxy(stdscr) || size.ws_col != getmaxx(stdscr))) {
        resizeterm(size.ws_row, size.ws_col);
    }
    clearok(curscr, TRUE);
    // A smaller window may have cut the rows curses held.
    cursesInStep_ = false;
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
