// The real terminal behind the console: mirrors the screen grid onto it,
// turns keys into key texts, and is the real world's idle hook. Curses sets
// the terminal up, reads the keys and gives the terminal back; the grid is
// written by the terminal's own renderer, only what changed, in one write.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "console/console_device.h"
#include "console/screen.h"
#include "console/terminal_moves.h"
#include "loop/event_loop.h"
#include "loop/local_clock.h"

namespace kvtool {

// Minimum time between two redraws while the program polls.
inline constexpr std::chrono::milliseconds REDRAW_INTERVAL{15};
// How long a lone Esc waits for the rest of an escape sequence.
inline constexpr int ESC_DELAY_MS = 25;

class Terminal final : public ConsoleDevice {
  public:
    // Takes the signals it needs from the loop (resize, continue, quit),
    // then takes over the terminal; keys come in through the loop. Throws
    // std::runtime_error with a message for the operator when standard input
    // and output are not a usable terminal. One at a time per process.
    explicit Terminal(EventLoop& loop);
    ~Terminal() override;

    // Whether the terminal that TERM names can place the cursor anywhere, as
    // the screen needs; `why` says what is wrong when it cannot. Looks the
    // terminal up without taking it over or writing to it.
    static bool canAddressCursor(std::string& why);

    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    std::string takeKey() override;
    ClockReading readClock() override;
    void idle(double maxSeconds) override;
    void idleHoldingOffBytes(double maxSeconds, double holdOffSeconds) override;
    void present(const Screen& screen, bool now) override;
    void beep() override;
    void tone(int frequency, int duration) override;

    EventLoop* eventLoop() override { return &loop_; }

    // Gives the terminal back to the shell (idempotent; the destructor calls it).
    void restore();

  private:
    using Grid = std::array<std::array<char, SCREEN_COLUMNS>, SCREEN_ROWS>;

    void rest(double maxSeconds, double holdOffSeconds);
    void readAvailableKeys();
    void handleResize(bool continued);
    void draw(const Screen& screen);
    void drawGrid();
    void startAfresh();
    const std::string& moveTo(int row, int column);
    void moveCursor(int row, int column);
    void writeRun(int row, int first, int length);
    void writeOutput();
    void drawTooSmallMessage();
    bool largeEnough() const;
    void releaseSignals();

    EventLoop& loop_;
    EventLoop::WatchId keyboard_ = 0;
    bool active_ = false;
    std::deque<std::string> keys_;
    // Every key the terminal had sent is in keys_: the last look found no
    // more. Keys typed since make standard input readable, which ends the
    // next idle, and that idle takes them.
    bool keysTaken_ = false;
    Grid screenRows_{};  // the screen's rows as they were at the last draw
    Grid grid_{};        // the same as shown: control characters made blanks
    Grid shown_{};       // what the terminal shows, when shownValid_
    std::array<bool, SCREEN_ROWS> rowChanged_{};  // grid_ may differ from shown_
    int cursorRow_ = 1;                           // the screen's cursor, from 1
    int cursorColumn_ = 1;
    int atRow_ = -1;  // the terminal's cursor, from 0; -1 while not known
    int atColumn_ = -1;
    int windowRows_ = SCREEN_ROWS;
    int windowColumns_ = SCREEN_COLUMNS;
    bool haveGrid_ = false;
    bool drawnGridValid_ = false;  // the terminal shows grid_ as it stands
    bool shownValid_ = false;      // else the next draw clears the terminal first
    bool tooSmallShown_ = false;
    TerminalCodes codes_;
    // Cursor addresses, worked out once each as they are used.
    std::array<std::string, SCREEN_ROWS * SCREEN_COLUMNS> moves_;
    std::array<std::string, SCREEN_COLUMNS> columnMoves_;
    std::string output_;               // a redraw's bytes, written at once
    const Screen* pending_ = nullptr;  // a redraw held back by the throttle
    std::chrono::steady_clock::time_point lastDraw_{};
    LocalClock clock_;
};

// What a window of `rows` x `columns` shows while it is too small for the
// screen: the lines of the message that fit, each at most `columns` wide and
// no more than `rows` of them, always naming the size the screen needs where
// that fits at all. Empty for a window with no room.
std::vector<std::string> tooSmallMessage(int rows, int columns);

// The key text for an ncurses key code: one character for keys with a
// character code, "\0" + PC scan code for the others, empty for keys the
// program has no use for.
std::string keyTextForCursesKey(int code);

}  // namespace kvtool
