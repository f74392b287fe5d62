// A console device in virtual time: a scripted keyboard, a record of the
// sounds, the clock read from a VirtualClock, and the last presented screen.
//
// The script is one queue of keys, pressed in the order scripted: each key
// waits for the keys before it, then for its own condition (none or a
// virtual time). A pressed key waits in the typed-ahead buffer until the
// program takes it.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/console_device.h"
#include "testing/virtual_clock.h"

namespace kvtool::testing {

struct SoundRecord {
    double time = 0.0;  // absolute virtual time
    bool isBeep = false;
    int frequency = 0;  // tone only
    int duration = 0;   // tone only
};

class VirtualConsoleDevice : public ConsoleDevice, public VirtualEventSource {
  public:
    // Registers itself with the clock for keys due at a given time.
    explicit VirtualConsoleDevice(VirtualClock& clock);
    ~VirtualConsoleDevice() override;
    VirtualConsoleDevice(const VirtualConsoleDevice&) = delete;
    VirtualConsoleDevice& operator=(const VirtualConsoleDevice&) = delete;

    // Script. A key is one character, or "\0" plus a scan code (scanCodeKey).
    void pressKey(std::string key);
    void typeText(std::string_view text);           // one key per character
    void pressKeyAt(double time, std::string key);  // absolute virtual time
    // Keys in answer to what the screen shows: ScreenScript (screen_script.h)
    // registers here, so that its steps are also tried whenever a key is read.
    void addScreenScript(VirtualEventSource* script) { screenScripts_.push_back(script); }
    void removeScreenScript(VirtualEventSource* script) { std::erase(screenScripts_, script); }

    // Keys scripted or pressed that the program has not taken yet.
    std::size_t keysLeft() const { return script_.size() + typed_.size(); }

    const std::vector<SoundRecord>& sounds() const { return sounds_; }
    int beepCount() const;

    // The screen passed to the last present(); null before the first.
    const Screen* screen() const { return screen_; }
    int presentCount() const { return presentCount_; }

    // The date of virtual day 0 (the clock's date advances with its days).
    void setDateOfDayZero(int year, int month, int day);

    // ConsoleDevice
    std::string takeKey() override;
    ClockReading readClock() override;
    void idle(double maxSeconds) override;
    // Bytes due during the hold-off do not end it; scripted keys do.
    void idleHoldingOffBytes(double maxSeconds, double holdOffSeconds) override;
    void present(const Screen& screen, bool now) override;
    void beep() override;
    void tone(int frequency, int duration) override;

    // VirtualEventSource: the time of the next key due at a given time.
    std::optional<double> nextEventAfter(double now) const override;

  private:
    enum class Trigger { Now, AtTime };
    struct ScriptedKey {
        std::string key;
        Trigger trigger = Trigger::Now;
        double time = 0.0;
    };

    bool conditionHolds(const ScriptedKey& scripted) const;
    std::vector<VirtualEventSource*> screenScripts_;
    bool releaseDueKeys();  // true when at least one key was pressed

    VirtualClock& clock_;
    std::deque<ScriptedKey> script_;
    std::deque<std::string> typed_;
    std::vector<SoundRecord> sounds_;
    const Screen* screen_ = nullptr;
    int presentCount_ = 0;
    int year_ = 2024;
    int month_ = 3;
    int day_ = 14;
};

}  // namespace kvtool::testing
