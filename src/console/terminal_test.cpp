#include "console/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console/screen.h"
#include "loop/event_loop.h"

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

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "|") + line;
    return text;
}

// Every window too small for the screen gets a message that fits it and
// names the size needed wherever that can be written at all.
TEST(TerminalTooSmall, MessageFitsEveryWindowAndNamesTheSizeNeeded) {
    struct Case {
        int rows;
        int columns;
        const char* shown;  // the lines, joined by "|"
    };
    const Case cases[] = {
        {24, 80,
         "The terminal is 80 x 24.|kvtool36 needs at least 80 x 25:|please make the window "
         "larger."},
        {3, 32,
         "The terminal is 32 x 3.|kvtool36 needs at least 80 x 25:|please make the window "
         "larger."},
        {2, 80,
         "The terminal is 80 x 2. kvtool36 needs at least 80 x 25: please make the "
         "window|larger."},
        {1, 80, "kvtool36 needs at least 80 x 25: please make the window larger."},
        {1, 40, "kvtool36 needs at least 80 x 25."},
        {25, 20,
         "The terminal is|20 x 25. kvtool36|needs at least|80 x 25: please make|"
         "the window larger."},
        {3, 20, "Terminal 20 x 3,|needs 80 x 25: make|it larger."},
        {1, 20, "Needs 80 x 25."},
        {1, 7, "80 x 25"},
        {1, 5, "80x25"},
        {2, 4, "80 x|25"},
        {3, 2, "80|x|25"},
        {2, 3, "80x|25"},
        {1, 4, "80x"},
        {1, 2, "80"},
        {1, 1, "8"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> lines = tooSmallMessage(c.rows, c.columns);
        EXPECT_EQ(joined(lines), c.shown) << c.rows << " x " << c.columns;
    }
    // Whatever the size: no more lines than rows, none wider than the window.
    for (int rows = 1; rows <= 26; ++rows) {
        for (int columns = 1; columns <= 90; ++columns) {
            const std::vector<std::string> lines = tooSmallMessage(rows, columns);
            ASSERT_FALSE(lines.empty()) << rows << " x " << columns;
            EXPECT_LE(static_cast<int>(lines.size()), rows) << rows << " x " << columns;
            for (const std::string& line : lines) {
                EXPECT_LE(static_cast<int>(line.size()), columns) << rows << " x " << columns;
            }
            if (columns >= 7) {
                EXPECT_NE(joined(lines).find("80 x 25"), std::string::npos)
                    << rows << " x " << columns;
            }
        }
    }
    EXPECT_TRUE(tooSmallMessage(0, 80).empty());
}

// The terminal on a pseudo-terminal of 80 x 25 as standard input and
// output for the life of the fixture, its output drained; the test's own
// standard input and output come back afterwards.
class TerminalOnPseudoTerminal : public ::testing::Test {
  protected:
    void SetUp() override {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        winsize size{};
        size.ws_row = SCREEN_ROWS;
        size.ws_col = SCREEN_COLUMNS;
        ::ioctl(master_, TIOCSWINSZ, &size);
        const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        drain_ = std::thread([this] {
            char sink[4096];
            while (draining_.load()) {
                pollfd readable{master_, POLLIN, 0};
                if (::poll(&readable, 1, 20) <= 0) continue;
                const ssize_t got = ::read(master_, sink, sizeof sink);
                if (got < 0) break;
                std::lock_guard lock(outputMutex_);
                output_.append(sink, static_cast<std::size_t>(got));
            }
        });
        std::fflush(stdout);
        savedIn_ = ::dup(STDIN_FILENO);
        savedOut_ = ::dup(STDOUT_FILENO);
        ::dup2(slave, STDIN_FILENO);
        ::dup2(slave, STDOUT_FILENO);
        ::close(slave);
        const char* term = std::getenv("TERM");
        savedTerm_ = term != nullptr ? term : "";
        ::setenv("TERM", "xterm", 1);
    }

    void TearDown() override { giveBackStandardStreams(); }

    // Before the test reports anything: what it writes to standard output
    // would go to the pseudo-terminal.
    void giveBackStandardStreams() {
        std::fflush(stdout);
        if (savedIn_ >= 0) ::dup2(savedIn_, STDIN_FILENO);
        if (savedOut_ >= 0) ::dup2(savedOut_, STDOUT_FILENO);
        for (int* fd : {&savedIn_, &savedOut_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        if (savedTerm_.empty()) {
            ::unsetenv("TERM");
        } else {
            ::setenv("TERM", savedTerm_.c_str(), 1);
        }
        draining_.store(false);
        if (drain_.joinable()) drain_.join();
        if (master_ >= 0) ::close(master_);
    }

    // What the program wrote to the terminal since the last call, once it
    // has stopped coming.
    std::string takeOutput() {
        std::size_t size = std::string::npos;
        for (int i = 0; i < 200; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            std::lock_guard lock(outputMutex_);
            if (output_.size() == size) break;
            size = output_.size();
        }
        std::lock_guard lock(outputMutex_);
        return std::exchange(output_, {});
    }

    // Types `keys` on the terminal, as the operator would.
    void type(const std::string& keys) const {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Before the terminal, as in the program: its handlers come first.
    EventLoop loop_;

  private:
    int master_ = -1;
    int savedIn_ = -1;
    int savedOut_ = -1;
    std::string savedTerm_;
    std::atomic<bool> draining_{true};
    std::thread drain_;
    std::mutex outputMutex_;
    std::string output_;
};

// The screen of an 80 x 25 xterm as the bytes written to it leave it: the
// sequences curses and the direct redraws use for TERM=xterm. Anything else
// is kept in `unknown`, so that a test sees what it could not follow.
class XtermScreen {
  public:
    // `wrapsAtOnce`: as a terminal with auto margins but no held-back wrap,
    // writing the last column moves to the next row at once (and scrolls on
    // the last).
    explicit XtermScreen(bool wrapsAtOnce = false) : wrapsAtOnce_(wrapsAtOnce) { clear(); }

    void feed(const std::string& bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\x1b' && i + 1 < bytes.size()) {
                i = escape(bytes, i + 1);
            } else if (c == '\r') {
                column_ = 0;
            } else if (c == '\n') {
                lineFeed();
            } else if (c == '\b') {
                column_ = std::max(column_ - 1, 0);
            } else if (c == '\a') {
                // the bell
            } else if (static_cast<unsigned char>(c) >= 32 && c != 127) {
                put(c);
            } else {
                unknown += "control " + std::to_string(static_cast<int>(c)) + "; ";
            }
        }
    }

    std::string row(int row) const { return rows_[static_cast<std::size_t>(row - 1)]; }
    int cursorRow() const { return row_ + 1; }
    int cursorColumn() const { return column_ + 1; }
    std::string unknown;

  private:
    void clear() {
        for (std::string& line : rows_) line.assign(SCREEN_COLUMNS, ' ');
    }
    void lineFeed() {
        if (row_ == bottom_) {
            scroll(top_, bottom_, 1);
        } else {
            row_ = std::min(row_ + 1, SCREEN_ROWS - 1);
        }
    }
    // Moves rows first..last up by `count` (down when negative), blanking
    // the rows that come in.
    void scroll(int first, int last, int count) {
        for (; count > 0; --count) {
            for (int r = first; r < last; ++r) rows_[r] = rows_[r + 1];
            rows_[static_cast<std::size_t>(last)].assign(SCREEN_COLUMNS, ' ');
        }
        for (; count < 0; ++count) {
            for (int r = last; r > first; --r) rows_[r] = rows_[r - 1];
            rows_[static_cast<std::size_t>(first)].assign(SCREEN_COLUMNS, ' ');
        }
    }
    void put(char c) {
        if (column_ >= SCREEN_COLUMNS) {  // a wrap held back at the last column
            column_ = 0;
            lineFeed();
        }
        rows_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(column_)] = c;
        last_ = c;
        ++column_;
        if (wrapsAtOnce_ && column_ == SCREEN_COLUMNS) {
            column_ = 0;
            lineFeed();
        }
    }
    void blank(int row, int from, int to) {
        for (int column = std::max(from, 0); column < std::min(to, SCREEN_COLUMNS); ++column) {
            rows_[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)] = ' ';
        }
    }
    // Returns the index of the sequence's last byte.
    std::size_t escape(const std::string& bytes, std::size_t i) {
        const char kind = bytes[i];
        if (kind == '(' || kind == ')') return i + 1;  // character set
        if (kind == '=' || kind == '>') return i;
        if (kind == '7') {
            saved_ = {row_, column_};
            return i;
        }
        if (kind == '8') {
            row_ = saved_.first;
            column_ = saved_.second;
            return i;
        }
        if (kind == 'M') {  // reverse index
            if (row_ == top_) {
                scroll(top_, bottom_, -1);
            } else {
                row_ = std::max(row_ - 1, 0);
            }
            return i;
        }
        if (kind != '[') {
            unknown += std::string("ESC ") + kind + "; ";
            return i;
        }
        std::string parameters;
        std::size_t end = i + 1;
        while (end < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[end])) ||
                                      bytes[end] == ';' || bytes[end] == '?')) {
            parameters += bytes[end++];
        }
        if (end >= bytes.size()) return end;
        csi(parameters, bytes[end]);
        return end;
    }
    void csi(const std::string& parameters, char final) {
        std::vector<int> numbers;
        std::string field;
        const bool isPrivate = !parameters.empty() && parameters[0] == '?';
        for (char c : parameters + ";") {
            if (c == ';') {
                numbers.push_back(field.empty() ? 0 : std::stoi(field));
                field.clear();
            } else if (c != '?') {
                field += c;
            }
        }
        const auto at = [&](std::size_t index, int otherwise) {
            return index < numbers.size() && numbers[index] != 0 ? numbers[index] : otherwise;
        };
        switch (final) {
            case 'H':
            case 'f':
                row_ = std::clamp(at(0, 1) - 1, 0, SCREEN_ROWS - 1);
                column_ = std::clamp(at(1, 1) - 1, 0, SCREEN_COLUMNS - 1);
                break;
            case 'd':
                row_ = std::clamp(at(0, 1) - 1, 0, SCREEN_ROWS - 1);
                break;
            case 'G':
                column_ = std::clamp(at(0, 1) - 1, 0, SCREEN_COLUMNS - 1);
                break;
            case 'A':
                row_ = std::max(row_ - at(0, 1), 0);
                break;
            case 'B':
                row_ = std::min(row_ + at(0, 1), SCREEN_ROWS - 1);
                break;
            case 'C':
                column_ = std::min(column_ + at(0, 1), SCREEN_COLUMNS - 1);
                break;
            case 'D':
                column_ = std::max(std::min(column_, SCREEN_COLUMNS - 1) - at(0, 1), 0);
                break;
            case 'J':
                if (at(0, 0) == 2) {
                    clear();
                } else {
                    blank(row_, column_, SCREEN_COLUMNS);
                    for (int r = row_ + 1; r < SCREEN_ROWS; ++r) blank(r, 0, SCREEN_COLUMNS);
                }
                break;
            case 'K':
                if (at(0, 0) == 0) blank(row_, column_, SCREEN_COLUMNS);
                if (at(0, 0) == 1) blank(row_, 0, column_ + 1);
                if (at(0, 0) == 2) blank(row_, 0, SCREEN_COLUMNS);
                break;
            case 'X':
                blank(row_, column_, column_ + at(0, 1));
                break;
            case 'b':
                for (int n = at(0, 1); n > 0; --n) put(last_);
                break;
            case 'r':  // scrolling region: the cursor goes home
                top_ = std::clamp(at(0, 1) - 1, 0, SCREEN_ROWS - 1);
                bottom_ = std::clamp(at(1, SCREEN_ROWS) - 1, top_, SCREEN_ROWS - 1);
                row_ = 0;
                column_ = 0;
                break;
            case 'S':
                scroll(top_, bottom_, at(0, 1));
                break;
            case 'T':
                scroll(top_, bottom_, -at(0, 1));
                break;
            case 'L':
                if (row_ >= top_ && row_ <= bottom_) scroll(row_, bottom_, -at(0, 1));
                break;
            case 'M':
                if (row_ >= top_ && row_ <= bottom_) scroll(row_, bottom_, at(0, 1));
                break;
            case 'm':
            case 'h':
            case 'l':
            case 't':
                break;
            default:
                unknown += std::string("CSI ") + (isPrivate ? "?" : "") + parameters + final + "; ";
        }
    }

    bool wrapsAtOnce_;
    std::array<std::string, SCREEN_ROWS> rows_;
    int row_ = 0;
    int column_ = 0;
    int top_ = 0;
    int bottom_ = SCREEN_ROWS - 1;
    std::pair<int, int> saved_{0, 0};
    char last_ = ' ';
};

// Redraws send only what changed: after every one, the terminal must show
// every row of the screen as it stands, with control characters blank, and
// the cursor where the screen has it. Read back from the bytes written.
TEST_F(TerminalOnPseudoTerminal, EveryRedrawShowsTheWholeScreenAsItStands) {
    Terminal terminal(loop_);
    Screen screen;
    XtermScreen shown;
    std::mt19937 random(25);
    std::uniform_int_distribution<int> row(1, SCREEN_ROWS);
    std::uniform_int_distribution<int> column(1, SCREEN_COLUMNS);
    std::uniform_int_distribution<int> length(1, 12);
    std::uniform_int_distribution<int> character(0, 127);
    std::uniform_int_distribution<int> action(0, 19);
    std::string firstDifference;
    for (int step = 0; step < 400 && firstDifference.empty(); ++step) {
        const int what = action(random);
        if (what == 0) {
            screen.clear();
        } else if (what == 1) {
            screen.lineEnd();  // scrolls the text window on row 24
        } else {
            // A few cells, a digit changing as a reading's would, or a long run.
            screen.moveTo(row(random), column(random));
            std::string text;
            const int count = what == 2 ? 60 : length(random);
            for (int i = 0; i < count; ++i) text += static_cast<char>(character(random));
            screen.put(text);
        }
        terminal.present(screen, true);
        // Read back now and then, and at the end: waiting for the output to
        // settle after every step would make the test slow.
        if (step % 40 != 39 && step != 0) continue;
        shown.feed(takeOutput());
        for (int r = 1; r <= SCREEN_ROWS && firstDifference.empty(); ++r) {
            std::string expected = screen.rowText(r);
            for (char& c : expected) {
                if (c < 32 || c == 127) c = ' ';
            }
            if (shown.row(r) != expected) {
                firstDifference = "step " + std::to_string(step) + ", row " + std::to_string(r) +
                                  ": shown \"" + shown.row(r) + "\", screen \"" + expected + "\"";
            }
        }
        if (firstDifference.empty() && (shown.cursorRow() != screen.cursorRow() ||
                                        shown.cursorColumn() != screen.cursorColumn())) {
            firstDifference = "step " + std::to_string(step) + ": cursor elsewhere";
        }
    }
    terminal.restore();
    giveBackStandardStreams();
    EXPECT_EQ(firstDifference, "");
    EXPECT_EQ(shown.unknown, "");
}

// On a terminal that wraps as soon as the last column is written (TERM=ansi
// has auto margins, no held-back wrap and no way to switch the margins
// off), the bottom-right cell would scroll the whole screen up: it is left
// out, and every other cell shows as the screen has it.
TEST_F(TerminalOnPseudoTerminal, TheBottomRightCellNeverScrollsATerminalThatWrapsAtOnce) {
    ::setenv("TERM", "ansi", 1);
    Screen screen;
    for (int row = 1; row <= SCREEN_ROWS; ++row) {
        screen.moveTo(row, 1);
        std::string text(SCREEN_COLUMNS, static_cast<char>('a' + row % 26));
        if (row == SCREEN_ROWS) text.pop_back();  // the screen's own last cell stays blank
        screen.put(text);
    }
    XtermScreen shown(true);
    {
        Terminal terminal(loop_);
        terminal.present(screen, true);
        screen.moveTo(SCREEN_ROWS, SCREEN_COLUMNS);
        screen.put("z");  // now the bottom-right cell too
        screen.moveTo(1, 1);
        terminal.present(screen, true);
        shown.feed(takeOutput());
        terminal.restore();
    }
    giveBackStandardStreams();
    for (int row = 1; row < SCREEN_ROWS; ++row) {
        EXPECT_EQ(shown.row(row), screen.rowText(row)) << "row " << row;
    }
    EXPECT_EQ(shown.row(SCREEN_ROWS).substr(0, SCREEN_COLUMNS - 1),
              screen.rowText(SCREEN_ROWS).substr(0, SCREEN_COLUMNS - 1));
}

// Given back, the terminal leaves the loop as it found it: the loop no
// longer reads the keyboard for it, and resize, continue and quit have their
// handlers of before (here the defaults) while the loop goes on.
TEST_F(TerminalOnPseudoTerminal, GivenBackItLeavesTheLoopNoKeyboardAndItsSignals) {
    {
        Terminal terminal(loop_);
        terminal.restore();
    }
    type("k\n");  // a whole line: the terminal is back in line mode
    const EventLoop::WaitEnd end = loop_.wait(0.05);
    std::vector<int> notDefault;
    for (const int signalNumber : {SIGWINCH, SIGCONT, SIGQUIT}) {
        struct sigaction now {};
        sigaction(signalNumber, nullptr, &now);
        if (now.sa_handler != SIG_DFL) notDefault.push_back(signalNumber);
    }
    giveBackStandardStreams();
    EXPECT_EQ(end, EventLoop::WaitEnd::Deadline);
    EXPECT_EQ(notDefault, std::vector<int>{});
}

// After a stop and continue (Ctrl-Z, fg) the terminal may show anything:
// the whole screen is written again, direct redraws included.
TEST_F(TerminalOnPseudoTerminal, ContinuingAfterAStopRepaintsTheWholeScreen) {
    Terminal terminal(loop_);
    Screen screen;
    for (int row = 1; row <= SCREEN_ROWS; ++row) {
        screen.moveTo(row, 1);
        screen.put("row " + std::to_string(row));
        terminal.present(screen, true);  // the first draws all, the rest directly
    }
    screen.moveTo(7, 30);
    screen.put("written directly");
    terminal.present(screen, true);
    takeOutput();
    ::raise(SIGCONT);
    terminal.idle(0.01);
    XtermScreen afresh;  // as if the terminal had lost what it showed
    afresh.feed(takeOutput());
    std::string firstDifference;
    for (int r = 1; r <= SCREEN_ROWS && firstDifference.empty(); ++r) {
        if (afresh.row(r) != screen.rowText(r)) {
            firstDifference = "row " + std::to_string(r) + ": \"" + afresh.row(r) + "\"";
        }
    }
    terminal.restore();
    giveBackStandardStreams();
    EXPECT_EQ(firstDifference, "");
}

// Taking the terminal over enters the alternate screen once and stays there
// until the terminal is given back: the shell's screen does not flash up
// between the start and the first screen.
TEST_F(TerminalOnPseudoTerminal, StartingEntersTheAlternateScreenOnceWithoutLeavingIt) {
    const auto count = [](const std::string& text, const std::string& part) {
        std::size_t found = 0;
        for (std::size_t at = text.find(part); at != std::string::npos;
             at = text.find(part, at + 1)) {
            ++found;
        }
        return found;
    };
    std::string started;
    std::string givenBack;
    {
        Terminal terminal(loop_);
        Screen screen;
        screen.put("first screen");
        terminal.present(screen, true);
        started = takeOutput();
        terminal.restore();
        givenBack = takeOutput();
    }
    giveBackStandardStreams();
    EXPECT_EQ(count(started, "\x1b[?1049h"), 1u);
    EXPECT_EQ(count(started, "\x1b[?1049l"), 0u);
    EXPECT_NE(started.find("first screen"), std::string::npos);
    EXPECT_EQ(count(givenBack, "\x1b[?1049l"), 1u);
}

// Given back after direct redraws, the terminal's cursor is on the last row
// (where the shell's prompt goes on a terminal without an alternate screen)
// and nothing written later, such as what the C library still held for
// standard output when the program ends, moves it elsewhere.
TEST_F(TerminalOnPseudoTerminal, GivenBackAfterDirectRedrawsTheCursorStaysOnTheLastRow) {
    Terminal terminal(loop_);
    Screen screen;
    screen.put("first draw, through curses");
    terminal.present(screen, true);
    screen.moveTo(12, 30);
    screen.put("a direct redraw");
    terminal.present(screen, true);
    terminal.restore();
    std::fflush(stdout);  // as the program's exit does
    XtermScreen shown;
    shown.feed(takeOutput());
    giveBackStandardStreams();
    EXPECT_EQ(shown.row(12).substr(29, 15), "a direct redraw");
    EXPECT_EQ(shown.cursorRow(), SCREEN_ROWS);
    EXPECT_EQ(shown.cursorColumn(), 1);
}

// A stop that curses did not see (SIGSTOP, not Ctrl-Z) leaves the terminal
// in whatever modes the shell set meanwhile: line editing and echo. Back
// from it, the program's modes come back with the screen, so that a key
// arrives at once, unechoed, and Ctrl-S is still a key.
TEST_F(TerminalOnPseudoTerminal, ContinuingAfterAStopTakesBackTheProgramsModes) {
    termios during{};
    std::string key;
    {
        Terminal terminal(loop_);
        Screen screen;
        terminal.present(screen, true);
        termios shell{};
        ::tcgetattr(STDIN_FILENO, &shell);
        shell.c_lflag |= ICANON | ECHO;
        shell.c_iflag |= IXON;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &shell);
        ::raise(SIGCONT);
        terminal.idle(0.01);
        ::tcgetattr(STDIN_FILENO, &during);
        type("m");
        for (int i = 0; i < 50 && key.empty(); ++i) {
            terminal.idle(0.02);
            key = terminal.takeKey();
        }
        terminal.restore();
    }
    giveBackStandardStreams();
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(during.c_iflag & IXON, 0u);
    EXPECT_EQ(key, "m");
}

// Ctrl-S must not freeze the screen: flow control is off while the program
// runs (also after curses comes back from endwin, as after a suspend), Ctrl-S
// and the keys after it arrive as keys, Ctrl-C still interrupts, and the
// terminal's own modes are back afterwards.
TEST_F(TerminalOnPseudoTerminal, CtrlSIsAKeyWhileItRunsAndFlowControlComesBackAfter) {
    termios before{};
    ASSERT_EQ(::tcgetattr(STDIN_FILENO, &before), 0);
    before.c_iflag |= IXON | IXANY;
    ASSERT_EQ(::tcsetattr(STDIN_FILENO, TCSANOW, &before), 0);
    termios during{};
    termios resumed{};
    termios after{};
    std::vector<std::string> keys;
    {
        Terminal terminal(loop_);
        ::tcgetattr(STDIN_FILENO, &during);
        type(
            "\x13"
            "a"
            "\x11");
        for (int i = 0; i < 100 && keys.size() < 3; ++i) {
            terminal.idle(0.02);
            for (std::string key = terminal.takeKey(); !key.empty(); key = terminal.takeKey()) {
                keys.push_back(key);
            }
        }
        endwin();
        wrefresh(stdscr);
        ::tcgetattr(STDIN_FILENO, &resumed);
        terminal.restore();
        ::tcgetattr(STDIN_FILENO, &after);
    }
    giveBackStandardStreams();
    EXPECT_EQ(keys, (std::vector<std::string>{"\x13", "a", "\x11"}));
    EXPECT_EQ(during.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_NE(during.c_lflag & ISIG, 0u);
    EXPECT_EQ(during.c_cc[VINTR], before.c_cc[VINTR]);
    EXPECT_EQ(resumed.c_iflag & IXON, 0u);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// A hold-off keeps a waiting byte from ending the rest until it is over; a
// key ends it at once, and a plain idle still ends at once for the byte.
TEST_F(TerminalOnPseudoTerminal, HoldOffLetsAByteEndTheRestOnlyAfterIt) {
    int line[2];
    ASSERT_EQ(::pipe(line), 0);
    ASSERT_EQ(::write(line[1], "b", 1), 1);  // a byte stands on the line
    const auto secondsOf = [](auto&& rest) {
        const auto start = std::chrono::steady_clock::now();
        rest();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double plain = 0.0;
    double heldOff = 0.0;
    double keyed = 0.0;
    std::string key;
    {
        Terminal terminal(loop_);
        loop_.watchLine([&] { return line[0]; });
        plain = secondsOf([&] { terminal.idle(2.0); });
        heldOff = secondsOf([&] { terminal.idleHoldingOffBytes(2.0, 0.1); });
        type("k");
        keyed = secondsOf([&] { terminal.idleHoldingOffBytes(2.0, 1.5); });
        key = terminal.takeKey();
        terminal.restore();
    }
    giveBackStandardStreams();
    ::close(line[0]);
    ::close(line[1]);
    EXPECT_LT(plain, 0.5);
    EXPECT_GE(heldOff, 0.095);
    EXPECT_LT(heldOff, 1.0);
    EXPECT_LT(keyed, 1.0);
    EXPECT_EQ(key, "k");
}

}  // namespace
}  // namespace kvtool
