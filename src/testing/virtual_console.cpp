/*
 * Plays a scripted typist and records what the program shows and sounds. Keys wait in script_
 * until their condition holds, move to typed_ in releaseDueKeys, and leave through takeKey. The
 * idle calls release due keys both before and after moving the clock, so a key that is already due
 * costs no time. Timed keys are announced to the clock through nextEventAfter, which lets it stop
 * exactly when one is due.
 */
#include "testing/virtual_console.h"

#include <algorithm>
#include <chrono>

#include "console/screen.h"

namespace kvtool::testing {

VirtualConsoleDevice::VirtualConsoleDevice(VirtualClock& clock) : clock_(clock) {
    clock_.addSource(this);
}

VirtualConsoleDevice::~VirtualConsoleDevice() {
    clock_.removeSource(this);
}

void VirtualConsoleDevice::pressKey(std::string key) {
    script_.push_back({std::move(key), Trigger::Now, 0.0});
}

void VirtualConsoleDevice::typeText(std::string_view text) {
    for (char c : text) pressKey(std::string(1, c));
}

void VirtualConsoleDevice::pressKeyAt(double time, std::string key) {
    script_.push_back({std::move(key), Trigger::AtTime, time});
}

int VirtualConsoleDevice::beepCount() const {
    return static_cast<int>(std::count_if(sounds_.begin(), sounds_.end(),
                                          [](const SoundRecord& s) { return s.isBeep; }));
}

void VirtualConsoleDevice::setDateOfDayZero(int year, int month, int day) {
    year_ = year;
    month_ = month;
    day_ = day;
}

bool VirtualConsoleDevice::conditionHolds(const ScriptedKey& scripted) const {
    switch (scripted.trigger) {
        case Trigger::Now:
            return true;
        case Trigger::AtTime:
            return clock_.now() >= scripted.time;
    }
    return false;
}

bool VirtualConsoleDevice::releaseDueKeys() {
    bool released = false;
    // Only the front key is tested, so an untimed key scripted after one timed for 50 is also held
    // until 50.
    while (!script_.empty() && conditionHolds(script_.front())) {
        typed_.push_back(std::move(script_.front().key));
        script_.pop_front();
        released = true;
    }
    return released;
}

std::string VirtualConsoleDevice::takeKey() {
    // A script answering the screen presses its keys before the program
    // looks, as a typist who has read the screen would.
    for (VirtualEventSource* script : screenScripts_) script->nextEventAfter(clock_.now());
    releaseDueKeys();
    // An empty string means that no key is waiting.
    if (typed_.empty()) return {};
    std::string key = std::move(typed_.front());
    typed_.pop_front();
    return key;
}

ClockReading VirtualConsoleDevice::readClock() {
    using namespace std::chrono;
    // Adding whole days to a serial date carries over month ends and leap years: day 18 after
    // 2024-03-14 is 2024-04-01.
    const sys_days date = sys_days(year(year_) / month(static_cast<unsigned>(month_)) /
                                   day(static_cast<unsigned>(day_))) +
                          days(clock_.dayNumber());
    const year_month_day calendar(date);
    ClockReading reading;
    reading.year = static_cast<int>(calendar.year());
    reading.month = static_cast<int>(static_cast<unsigned>(calendar.month()));
    reading.day = static_cast<int>(static_cast<unsigned>(calendar.day()));
    reading.secondsSinceMidnight = clock_.secondsSinceMidnight();
    return reading;
}

void VirtualConsoleDevice::idle(double maxSeconds) {
    // A key that has just come due counts as an event: return at once.
    if (releaseDueKeys()) return;
    clock_.idle(maxSeconds);
    releaseDueKeys();
}

void VirtualConsoleDevice::idleHoldingOffBytes(double maxSeconds, double holdOffSeconds) {
    if (releaseDueKeys()) return;
    // The hold-off never outlasts the wait: a limit of 0.5 with a hold-off of 2 gives 0.5. The
    // inner max keeps the upper bound from falling below the lower one, which std::clamp requires.
    const double deafFor = std::clamp(holdOffSeconds, 0.0, std::max(maxSeconds, 0.0));
    if (deafFor > 0.0) {
        const double start = clock_.now();
        // Bytes that came meanwhile end the rest as the hold-off ends.
        const bool bytesCame = clock_.idleHoldingOffBytes(deafFor);
        if (releaseDueKeys() || bytesCame || deafFor >= maxSeconds) return;
        // The time really passed is subtracted, since another source's event can end the hold-off
        // early. After a full hold-off of 0.3 in a wait of 1.0, 0.7 remains, and now bytes can end
        // it.
        maxSeconds -= clock_.now() - start;
    }
    clock_.idle(maxSeconds);
    releaseDueKeys();
}

void VirtualConsoleDevice::present(const Screen& screen, bool /*now*/) {
    // Only the address is kept, so the screen must still exist when a test reads it, and it shows
    // later changes too.
    screen_ = &screen;
    ++presentCount_;
}

void VirtualConsoleDevice::beep() {
    sounds_.push_back({clock_.now(), true, 0, 0});
}

void VirtualConsoleDevice::tone(int frequency, int duration) {
    sounds_.push_back({clock_.now(), false, frequency, duration});
}

std::optional<double> VirtualConsoleDevice::nextEventAfter(double now) const {
    // Keys behind the front one cannot be pressed yet, so their times are not announced. A front
    // key already due is left to releaseDueKeys.
    if (!script_.empty() && script_.front().trigger == Trigger::AtTime &&
        script_.front().time > now) {
        return script_.front().time;
    }
    return std::nullopt;
}

}  // namespace kvtool::testing
