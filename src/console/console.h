// The facade through which every screen writes text, reads keys and numbers,
// reads the clock and sounds the speaker. The truth of the screen is the 25 x 80
// grid held here; the device only mirrors it.
//
// Choices of our own:
// - There is no soft-key line: row 25 is the program's from the start and
//   hideSoftKeyLine changes nothing.
// - A key without a character code reads as character 0 and its PC scan code.
// - A typed numeric entry holds at most ENTRY_LENGTH_LIMIT (255) characters;
//   keys beyond it beep. Keys other than printable ones, Backspace and Enter
//   are ignored while a number is typed.
// - The exponent form after a field's "%" is described in numbers/number_form.h.
// - beep and tone are the device's; tone returns at once.
// - moveTo outside the screen throws std::out_of_range (a programming error).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/console_device.h"
#include "console/number_entry.h"
#include "console/screen.h"
#include "loop/line_clock.h"

namespace kvtool {

inline constexpr std::string_view KEY_ENTER = "\r";
inline constexpr std::string_view KEY_ESC = "\x1b";
inline constexpr std::string_view KEY_BACKSPACE = "\b";

// A key without a character code: character 0 followed by the PC scan code
// (for example 72 for the up arrow, 59 for F1).
inline std::string scanCodeKey(unsigned char scanCode) {
    return std::string(1, '\0') + static_cast<char>(scanCode);
}

// The console is also the clock and the waits of the line: its idle hook
// mirrors the screen before it rests.
class Console : public LineClock {
  public:
    explicit Console(ConsoleDevice& device);

    ConsoleDevice& device() { return device_; }
    Screen& screen() { return screen_; }
    const Screen& screen() const { return screen_; }

    // Screen
    void clearScreen();
    void moveTo(int row, int column);
    void moveToColumn(int column);
    int cursorRow() const;
    int cursorColumn() const;
    void hideSoftKeyLine();  // no soft-key line here: row 25 is always the program's
    void writeText(std::string_view text);
    // moveTo and writeText in one, so that a screen's drawing reads as a
    // table of its rows.
    void writeAt(int row, int column, std::string_view text);
    void writeLine(std::string_view text = {});
    void nextPrintZone();
    void writeNumber(std::int16_t value, bool lineEnd = false);
    void writeNumber(std::int32_t value, bool lineEnd = false);
    void writeNumber(float value, bool lineEnd = false);
    void writeNumber(double value, bool lineEnd = false);
    void writeFormatted(std::string_view format, float value, bool lineEnd = false);
    void writeFormatted(std::string_view format, double value, bool lineEnd = false);
    void clearStatusLine();

    // Keyboard and numbers
    std::string readKey();  // blocks (through the idle hook) until a key
    std::string pollKey();  // never blocks; empty text when no key waits
    double inputNumber(std::string_view prompt, NumberKind kind, bool lineEnd);

    // Sound
    void beep();
    void tone(int frequency, int duration);

    // The clock (secondsSinceMidnight, timeText and dateText are the
    // LineClock's) and the idle hook of every polling loop (see
    // ConsoleDevice::idle); the idle hooks also pass the screen to the
    // device, which throttles its redraws.
    ClockReading readClock() override;
    void idle(double maxSeconds) override;
    void idleHoldingOffBytes(double maxSeconds, double holdOffSeconds) override;
    EventLoop* eventLoop() override;

  private:
    // Where a typed character of an entry was echoed, with the scroll count
    // of that moment, so that its Backspace can find it again.
    struct EchoedCharacter {
        int row;
        int column;
        unsigned long scrolls;
    };

    void placeItem(std::string_view text);
    void writeNumberText(const std::string& text, bool lineEnd);
    std::string readEntryLine();
    void eraseEcho(const EchoedCharacter& echo);

    ConsoleDevice& device_;
    Screen screen_;
};

}  // namespace kvtool
