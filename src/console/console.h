// The facade through which every screen writes text, reads keys and numbers,
// reads the clock and sounds the speaker. The truth of the screen is the 25 x 80
// grid held here; the device only mirrors it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/console_device.h"
#include "console/screen.h"

namespace kvtool {

inline constexpr std::string_view KEY_ENTER = "\r";
inline constexpr std::string_view KEY_ESC = "\x1b";
inline constexpr std::string_view KEY_BACKSPACE = "\b";

enum class NumberKind { Integer, Single, Double };

class Console {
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
    void hideSoftKeyLine();
    void writeText(std::string_view text);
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

    // Sound and clock
    void beep();
    void tone(int frequency, int duration);
    float secondsSinceMidnight();
    std::string timeText();
    std::string dateText();

    // The idle hook of every polling loop (see ConsoleDevice::idle); also
    // passes the screen to the device, which throttles its redraws.
    void idle(double maxSeconds);

private:
    ConsoleDevice& device_;
    Screen screen_;
};

}  // namespace kvtool
