// What a front end hears of the module's exchanges while they run: the
// screens draw each step where the operator expects it, the subcommands say
// nothing or tell standard error. The exchanges themselves never draw. Each
// event carries what it tells; a front end that draws keeps its own screen.
#pragma once

#include <cstdint>
#include <string>

namespace kvtool {

struct LineSession;

// One wake-up attempt on a line, as a front end tells it.
struct WakeAttempt {
    int attempt = 1;  // from 1
    std::string portName;
    std::string device;
};

class ModuleEvents {
  public:
    virtual ~ModuleEvents() = default;

    // A sign-on attempt begins at the wake-up speed.
    virtual void signingOn() {}
    // One wake-up attempt at the wake-up speed (the first is 1).
    virtual void wakeAttempt(const WakeAttempt& /*attempt*/) {}
    // The module answered the reset byte; the sign-on token follows.
    virtual void moduleAnswered() {}
    // The mode registers did not echo as sent; the sign-on tries again.
    virtual void modeRegistersWrong() {}
    // The sign-on's line check, when the serial menu asked for one: it runs
    // until the operator ends it, so a front end without one leaves it out.
    virtual void lineCheck() {}

    // A wait that may be cancelled polls here on every pass; true cancels it
    // (the screens also turn their spinner here and leave the key in keyText).
    virtual bool cancelRequested() { return false; }
    // True: a wait for a reply larger than the receive buffer fails at once,
    // naming that; false: it is waited out and ends, as any reply that does
    // not come whole, in the time-out (the screens' report knows no other).
    virtual bool namesRepliesLargerThanTheBuffer() { return true; }
    // A reply did not arrive whole in time; the time-out report follows.
    virtual void replyIncomplete(std::int32_t /*received*/, std::int16_t /*expected*/) {}

    // The master reset's two steps.
    virtual void resetting() {}
    virtual void clearingBuffer() {}

    // A calibration starts (offset or full scale), and the filter's settling
    // wait that follows a system calibration.
    virtual void calibrating(bool /*offset*/) {}
    virtual void filterSettling() {}

    // The checksums differ; the checksum error report follows.
    virtual void checksumMismatch(int /*moduleChecksum*/, int /*hostChecksum*/) {}
};

// Where a session's exchanges are told: a front end's events, or, given
// none, events that say nothing. Never empty, so an exchange tells it
// without asking first.
class EventsSink {
  public:
    EventsSink(ModuleEvents* events = nullptr) : events_(orQuiet(events)) {}
    EventsSink& operator=(ModuleEvents* events) {
        events_ = orQuiet(events);
        return *this;
    }
    ModuleEvents* operator->() const { return events_; }
    ModuleEvents& operator*() const { return *events_; }
    operator ModuleEvents*() const { return events_; }

  private:
    static ModuleEvents* orQuiet(ModuleEvents* events) {
        static ModuleEvents quiet;
        return events != nullptr ? events : &quiet;
    }
    ModuleEvents* events_;
};

// The events of a session, or ones that say nothing when it has none.
ModuleEvents& eventsOf(LineSession& session);

}  // namespace kvtool
