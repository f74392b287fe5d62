// What a front end hears of the module's exchanges while they run: the
// screens draw each step where the operator expects it, the subcommands say
// nothing or tell standard error. The exchanges themselves never draw.
#pragma once

#include <cstdint>

namespace kvtool {

struct LineSession;

class ModuleEvents {
  public:
    virtual ~ModuleEvents() = default;

    // A sign-on attempt begins at the wake-up speed.
    virtual void signingOn(LineSession&) {}
    // One wake-up attempt at the wake-up speed (the first is 1).
    virtual void wakeAttempt(LineSession&, int /*attempt*/) {}
    // The module answered the reset byte; the sign-on token follows.
    virtual void moduleAnswered(LineSession&) {}
    // The mode registers did not echo as sent; the sign-on tries again.
    virtual void modeRegistersWrong(LineSession&) {}
    // The sign-on's line check, when the serial menu asked for one: it runs
    // until the operator ends it, so a front end without one leaves it out.
    virtual void lineCheck(LineSession&) {}

    // A wait that may be cancelled polls here on every pass; true cancels it
    // (the screens also turn their spinner here and leave the key in keyText).
    virtual bool cancelRequested(LineSession&) { return false; }
    // True: a wait for a reply larger than the receive buffer fails at once,
    // naming that; false: it is waited out and ends, as any reply that does
    // not come whole, in the time-out (the screens' report knows no other).
    virtual bool namesRepliesLargerThanTheBuffer() { return true; }
    // A reply did not arrive whole in time; the time-out report follows.
    virtual void replyIncomplete(LineSession&, std::int32_t /*received*/,
                                 std::int16_t /*expected*/) {}

    // The master reset's two steps.
    virtual void resetting(LineSession&) {}
    virtual void clearingBuffer(LineSession&) {}

    // A calibration starts (offset or full scale), and the filter's settling
    // wait that follows a system calibration.
    virtual void calibrating(LineSession&, bool /*offset*/) {}
    virtual void filterSettling(LineSession&) {}

    // The checksums differ; the checksum error report follows.
    virtual void checksumMismatch(LineSession&, int /*moduleChecksum*/, int /*hostChecksum*/) {}
};

// The events of a session, or ones that say nothing when it has none.
ModuleEvents& eventsOf(LineSession& session);

}  // namespace kvtool
