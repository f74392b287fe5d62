/*
 * Plays the module's end of the serial line in simulated time. receive first runs the timers up to
 * the byte's time, then hands the byte on by state_: wake-up, baud index, echo test, or three-byte
 * frames that become mode settings, scan parameters or commands. Replies pass through reply, which
 * applies the planned faults, to schedule, which gives each byte its time on the line;
 * takeOutputDueBy collects them. Conversions, scans and speed changes finish later, as timers in
 * runTimersTo.
 */
#include "sim/kv36_emulator.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

#include "sim/line_garble.h"
#include "sim/module_codes.h"

namespace kvtool {

namespace {

constexpr int WAKE_UP_BAUD = 300;
// Indexed by the baud index byte that the host sends at sign-on. Each step halves the rate, which
// the scan interval calculation relies on.
constexpr int BAUD_RATES[6] = {9600, 4800, 2400, 1200, 600, 300};

// A frame whose bytes are further apart than this is dropped: the firmware
// starts a new frame with the next byte, so a lost byte costs one frame, not
// the rest of the session.
constexpr double FRAME_GAP_SECONDS = 0.1;

int baudIndexOf(int baud) {
    for (int i = 0; i < 6; ++i) {
        if (BAUD_RATES[i] == baud) return i;
    }
    // An unlisted rate counts as the slowest, index 5.
    return 5;
}

std::string hexByte(std::uint8_t byte) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    return {DIGITS[byte >> 4], DIGITS[byte & 15]};
}

}  // namespace

// A byte takes ten bit times: about 1.04 ms at 9600 baud, 33.3 ms at 300.
double byteSeconds(int baud) {
    return 10.0 / baud;
}

Kv36Emulator::Kv36Emulator(EmulatorOptions options)
    : options_(std::move(options)), noise_(options_.noiseSeed) {
    // A limit of zero or less holds from the start, before a first byte has come in.
    if (options_.faults.silentAfterExchanges && *options_.faults.silentAfterExchanges <= 0) {
        silent_ = true;
    }
    if (options_.faults.vanishAfterExchanges && *options_.faults.vanishAfterExchanges <= 0) {
        lineGone_ = true;
    }
}

Kv36Emulator::~Kv36Emulator() = default;

// A module that is taking warm start frames or scan parameters counts as signed on; one still in
// the mode frames of the sign-on does not.
bool Kv36Emulator::signedOn() const {
    return state_ == ModuleState::SignedOn || state_ == ModuleState::ScanParameters ||
           state_ == ModuleState::WarmStartFrames;
}

bool Kv36Emulator::scanning() const {
    return scan_ != nullptr;
}

std::optional<std::uint16_t> Kv36Emulator::dacCount(int selectCode) const {
    // A register has no count to report until both its low and its high byte have been written.
    if (selectCode < 0 || selectCode > 15 || !dacLoaded_[selectCode]) return std::nullopt;
    return dacCounts_[selectCode];
}

std::uint8_t Kv36Emulator::dacControlByte(int counterRegister) const {
    return dacControl_.at(static_cast<std::size_t>(counterRegister & 15));
}

std::vector<EmulatorEvent> Kv36Emulator::takeLog() {
    // Hands the events over and leaves the log empty, so each event is returned once.
    return std::exchange(log_, {});
}

void Kv36Emulator::note(double time, std::string text) {
    if (logEnabled_) log_.push_back({time, std::move(text)});
}

// ---------------------------------------------------------------- time

std::optional<double> Kv36Emulator::nextEventTime() const {
    std::optional<double> next;
    const auto consider = [&next](double t) {
        if (!next || t < *next) next = t;
    };
    // The front byte is enough, because schedule never starts a byte before the previous one is
    // due.
    if (!output_.empty()) consider(output_.front().due);
    if (speedChange_) consider(speedChange_->first);
    if (pending_) consider(pending_->doneAt);
    if (scan_) {
        if (const auto t = scan_->nextEventTime()) consider(*t);
    }
    return next;
}

void Kv36Emulator::runTimersTo(double time) {
    // Fires one timer per pass, earliest first, and looks again, since a timer can change what
    // comes next. On a tie the speed change goes before the pending command, and that before the
    // scan: a conversion done at the very moment of a speed change is answered at the new rate.
    for (;;) {
        // The earliest internal timer due by `time`.
        double at = time;
        int which = 0;  // 1 speed change, 2 pending command, 3 scan
        if (speedChange_ && speedChange_->first <= at) {
            at = speedChange_->first;
            which = 1;
        }
        if (pending_ && pending_->doneAt <= at && (which == 0 || pending_->doneAt < at)) {
            at = pending_->doneAt;
            which = 2;
        }
        if (scan_) {
            const auto t = scan_->nextEventTime();
            if (t && *t <= at && (which == 0 || *t < at)) {
                at = *t;
                which = 3;
            }
        }
        if (which == 0) break;
        now_ = std::max(now_, at);
        if (which == 1) {
            baud_ = speedChange_->second;
            speedChange_.reset();
            note(at, "speed " + std::to_string(baud_) + " baud");
        } else if (which == 2) {
            // Copied before the reset, which destroys the original. The channel and code are those
            // saved with the command, but the signal is sampled at the time the conversion ends.
            const Pending done = *pending_;
            pending_.reset();
            const std::uint32_t count = sampleCount(options_.signal, setup_, done.channel,
                                                    done.extCode, noise_, done.doneAt);
            // Other replies (error codes to frames sent meanwhile) may have
            // gone out since the echo: this one carries on with its own fault.
            reply_ = done.reply;
            reply(done.token, countBytes(count, setup_), done.doneAt, ReplyPart::Rest);
        } else {
            scan_->runTo(at);
            if (scan_->finished()) {
                scan_.reset();
                note(at, "scan ended");
            }
        }
    }
    // The clock reaches time even when no timer fired, and never moves back.
    now_ = std::max(now_, time);
}

void Kv36Emulator::advanceTo(double time) {
    runTimersTo(time);
}

std::vector<OutputByte> Kv36Emulator::takeOutputDueBy(double time) {
    // Runs the timers first, because a conversion that ends by this time may add bytes that are
    // due as well.
    runTimersTo(time);
    std::vector<OutputByte> due;
    while (!output_.empty() && output_.front().due <= time) {
        due.push_back(output_.front());
        output_.pop_front();
    }
    return due;
}

// ---------------------------------------------------------------- output

double Kv36Emulator::schedule(std::uint8_t byte, double readyTime, bool lost) {
    if (lineGone_) return readyTime;
    // Counts a lost byte too: the module has sent it, and only the host misses it. The sum wraps
    // at 256.
    checksum_ = static_cast<std::uint8_t>(checksum_ + byte);
    // A byte waits until it is ready and the line is free. Two bytes ready at 0 s on an idle 9600
    // baud line are due at about 1.04 and 2.08 ms.
    const double start = std::max({readyTime, lineFreeAt_, now_});
    const double due = start + byteSeconds(baud_);
    if (lost) {
        note(start, "lost " + hexByte(byte));
        return readyTime;
    }
    lineFreeAt_ = due;
    output_.push_back({byte, baud_, start, due});
    note(start, "out " + hexByte(byte) + " at " + std::to_string(baud_));
    return due;
}

double Kv36Emulator::reply(int replyTo, std::vector<std::uint8_t> bytes, double readyTime,
                           ReplyPart part) {
    // A reply may go out in two parts. Only the first part is counted and looks for a fault; Rest
    // goes on with the fault and byte count in reply_, so that echo and data make one reply.
    if (part != ReplyPart::Rest) {
        const auto key = static_cast<std::size_t>(std::clamp(replyTo, 0, REPLY_TO_RECORD_END));
        const int count = ++replyCounts_[key];
        reply_ = {};
        for (const ReplyFault& fault : options_.faults.replies) {
            // Occurrence 0 matches each reply to this token, 2 only the second. The first matching
            // entry of the plan wins.
            if (fault.replyTo == replyTo && (fault.occurrence == 0 || fault.occurrence == count)) {
                reply_.fault = fault;
                note(readyTime, "fault on reply to " + std::to_string(replyTo));
                break;
            }
        }
    }
    double lastDue = readyTime;
    if (!reply_.fault) {
        for (const std::uint8_t byte : bytes) lastDue = schedule(byte, readyTime);
        return lastDue;
    }
    const ReplyFault& fault = *reply_.fault;
    switch (fault.kind) {
        case ReplyFaultKind::Silent:
            return readyTime;
        case ReplyFaultKind::ErrorCode:
            // The error code has already replaced the whole reply in the opening part, so the rest
            // adds nothing.
            if (part == ReplyPart::Rest) return readyTime;
            return schedule(fault.value, readyTime);
        case ReplyFaultKind::Late:
            readyTime += fault.delaySeconds;
            break;
        default:
            break;
    }
    for (const std::uint8_t original : bytes) {
        std::uint8_t byte = original;
        if (fault.kind == ReplyFaultKind::WrongEcho && reply_.bytesSent == 0) byte = fault.value;
        // Bytes are counted across both parts: in a conversion reply the echo is byte 0, and
        // byteIndex 1 loses the first byte of the count.
        const bool lost =
            fault.kind == ReplyFaultKind::LostByte && reply_.bytesSent == fault.byteIndex;
        // schedule returns the ready time for a lost byte, which may lie before the due time of
        // the byte sent ahead of it; the maximum keeps the later one.
        lastDue = std::max(lastDue, schedule(byte, readyTime, lost));
        ++reply_.bytesSent;
    }
    // Held back after an opening part, so that the extra byte follows the complete reply.
    if (fault.kind == ReplyFaultKind::ExtraByte && part != ReplyPart::Opening) {
        lastDue = schedule(fault.value, readyTime);
    }
    return lastDue;
}

void Kv36Emulator::sendReply(int replyTo, const std::vector<std::uint8_t>& bytes,
                             double readyTime) {
    reply(replyTo, bytes, readyTime);
}

void Kv36Emulator::queueBytes(const std::vector<std::uint8_t>& bytes, double readyTime) {
    // Goes straight to schedule, so these bytes are neither counted as a reply nor given a planned
    // fault.
    for (const std::uint8_t byte : bytes) schedule(byte, readyTime);
}

void Kv36Emulator::queueReading(int channel, int extCode, double readyTime) {
    const std::uint32_t count =
        sampleCount(options_.signal, setup_, channel, extCode, noise_, readyTime);
    queueBytes(countBytes(count, setup_), readyTime);
}

void Kv36Emulator::dropUnsentOutput(double time) {
    // Removes from the back the bytes that have not started by this time. One already on the line
    // is still sent. Each removed byte is taken out of the checksum again, which keeps the sum to
    // bytes that really went out.
    while (!output_.empty() && output_.back().start >= time) {
        checksum_ = static_cast<std::uint8_t>(checksum_ - output_.back().byte);
        output_.pop_back();
    }
    lineFreeAt_ = output_.empty() ? time : std::max(time, output_.back().due);
}

// ---------------------------------------------------------------- input

void Kv36Emulator::countExchange() {
    ++exchanges_;
}

void Kv36Emulator::violation(double time, const std::string& what) {
    // Bytes garbled by a speed mismatch are not counted as mistakes of the host's protocol.
    if (garbledInput_) return;
    constexpr std::size_t NOTES_KEPT = 20;
    ++violations_;
    // Only the first 20 notes are kept, while the count goes on.
    if (violationNotes_.size() < NOTES_KEPT) {
        violationNotes_.push_back(std::to_string(time) + " s: " + what);
    }
    note(time, "protocol violation: " + what);
}

void Kv36Emulator::receive(std::uint8_t byte, int baud, double time) {
    // A speed change due before this byte must take effect before the rates are compared below.
    runTimersTo(time);
    time = std::max(time, now_);
    const FaultPlan& faults = options_.faults;
    if (faults.vanishAfterExchanges && exchanges_ >= *faults.vanishAfterExchanges && !lineGone_) {
        lineGone_ = true;  // the host's next exchange finds the line gone
        output_.clear();
        note(time, "line vanished");
    }
    // Unlike a vanished line, silence leaves the output queue alone: bytes already scheduled still
    // reach the host.
    if (faults.silentAfterExchanges && exchanges_ >= *faults.silentAfterExchanges) silent_ = true;
    if (lineGone_ || silent_) return;

    if (baud == baud_) {
        note(time, "in " + hexByte(byte) + " at " + std::to_string(baud));
        garbledInput_ = false;
        takeByte(byte, time);
        return;
    }
    // At the wrong rate one byte may be seen as several characters, or as none. Those without a
    // framing error are taken like normal input and can move the state on; a break resets the
    // module and ends the byte.
    garbledInput_ = true;
    const auto characters = resampleByte(byte, baud, baud_);
    note(time, "in " + hexByte(byte) + " at " + std::to_string(baud) + ", garbled at " +
                   std::to_string(baud_));
    for (const ReceivedCharacter& character : characters) {
        if (isBreak(character)) {
            breakSeen(time);
            return;
        }
        if (!character.framingError) takeByte(character.value, time);
    }
}

void Kv36Emulator::takeByte(std::uint8_t byte, double time) {
    switch (state_) {
        case ModuleState::Asleep:
            takeWakeUpByte(byte, time);
            return;
        case ModuleState::SignOnBaud: {
            countExchange();
            if (byte > 5) {
                violation(time, "baud index " + std::to_string(byte));
                reply(REPLY_TO_BAUD_INDEX, {module::ERR_BAUD}, time);
                state_ = ModuleState::Asleep;
                return;
            }
            const double echoed = reply(REPLY_TO_BAUD_INDEX, {byte}, time);
            // The echo still goes out at the old rate, and the switch waits for its end. If a
            // fault suppresses the echo, reply returns time itself, and the switch still waits one
            // byte time.
            const double switchAt = std::max(echoed, time + byteSeconds(baud_));
            speedChange_ = {switchAt, BAUD_RATES[byte]};
            state_ = ModuleState::EchoTest;
            note(time, "baud index " + std::to_string(byte));
            return;
        }
        case ModuleState::EchoTest:
            countExchange();
            // A 0 ends the test without an answer; other values are echoed as often as the host
            // sends them.
            if (byte == 0) {
                state_ = ModuleState::ModeFrames;
                modeFramesTaken_ = 0;
                frame_.clear();
            } else {
                reply(REPLY_TO_TEST_BYTE, {byte}, time);
            }
            return;
        default:
            takeFrameByte(byte, time);
            return;
    }
}

void Kv36Emulator::takeWakeUpByte(std::uint8_t byte, double time) {
    countExchange();
    if (byte == module::WAKE) {
        reply(module::WAKE, {module::AWAKE}, time);
    } else if (byte == module::SIGN_ON) {
        // The sum starts with the sign-on, which itself gets no reply; the next byte is taken as
        // the baud index.
        checksum_ = 0;
        state_ = ModuleState::SignOnBaud;
        note(time, "sign-on byte");
    } else {
        violation(time, "byte " + std::to_string(byte) + " while asleep");
        reply(byte, {module::ERR_SIGN_ON}, time);
    }
}

void Kv36Emulator::takeFrameByte(std::uint8_t byte, double time) {
    if (!frame_.empty() && time - lastFrameByteAt_ > FRAME_GAP_SECONDS) {
        // A host that stops in the middle of the mode or parameter frames has
        // given up on them (it restarted): the module goes back to taking
        // commands, so that its next single 0 is a master reset again.
        note(time, "partial frame dropped");
        frame_.clear();
        if (state_ != ModuleState::SignedOn) state_ = ModuleState::SignedOn;
    }
    lastFrameByteAt_ = time;
    // These two commands are single bytes and count only where a frame could begin. Inside a frame
    // the same values are data, such as an argument of 0.
    if (frame_.empty() && state_ == ModuleState::SignedOn) {
        if (byte == module::WAKE) {
            countExchange();
            masterReset(time);
            return;
        }
        if (byte == module::CANCEL) {
            countExchange();
            cancel(time);
            return;
        }
    }
    frame_.push_back(byte);
    if (frame_.size() < 3) return;
    const std::uint8_t first = frame_[0];
    const std::uint8_t second = frame_[1];
    const std::uint8_t sum = frame_[2];
    frame_.clear();
    countExchange();
    // The sum is kept to 8 bits: 200 and 100 need 44, since 300 - 256 = 44.
    if (static_cast<std::uint8_t>(first + second) != sum) {
        violation(time, "frame " + std::to_string(first) + "," + std::to_string(second) + "," +
                            std::to_string(sum) + " with a wrong checksum");
        // A refused frame changes neither the state nor the count of frames taken, so the host can
        // send the same frame again.
        reply(state_ == ModuleState::SignedOn ? first : REPLY_TO_MODE_FRAMES,
              {module::ERR_CHECKSUM}, time);
        return;
    }
    frameComplete(first, second, time);
}

void Kv36Emulator::frameComplete(std::uint8_t first, std::uint8_t second, double time) {
    switch (state_) {
        case ModuleState::ModeFrames:
        case ModuleState::WarmStartFrames:
            modeFrame(first, second, time);
            return;
        case ModuleState::ScanParameters:
            scanParameterBytes_[2 * scanParameterFramesTaken_] = first;
            scanParameterBytes_[2 * scanParameterFramesTaken_ + 1] = second;
            // Five frames make ten bytes: three for the interval, low byte first (10, 1, 0 is
            // 266), then the six channel codes in bytes 3 to 8. The tenth is not used here.
            if (++scanParameterFramesTaken_ == 5) {
                const auto& b = scanParameterBytes_;
                scanIntervalCount_ = b[0] + b[1] * 256u + b[2] * 65536u;
                std::copy(b.begin() + 3, b.begin() + 9, scanChannelCodes_.begin());
                scanParametersLoaded_ = true;
                state_ = ModuleState::SignedOn;
                note(time, "scan parameters loaded, interval count " +
                               std::to_string(scanIntervalCount_));
            }
            return;
        default:
            command(first, second, time);
            return;
    }
}

void Kv36Emulator::modeFrame(std::uint8_t first, std::uint8_t second, double time) {
    const int index = modeFramesTaken_++;
    if (index == 0) frameA_ = {first, second};
    if (index == 1) frameB_ = {first, second};
    if (index == 2) {
        setup_.averagingExponent = first & 15;
        setup_.filterIndex = second;
    }
    const bool warm = state_ == ModuleState::WarmStartFrames;
    // A warm start ends after two frames, so the averaging and the filter, which come in the
    // third, keep their values.
    if (warm && index == 1) {
        applyModeRegisters();
        reply(REPLY_TO_MODE_FRAMES, {frameA_[0], frameA_[1], frameB_[0]}, time);
        state_ = ModuleState::SignedOn;
        note(time, "warm start done");
        return;
    }
    if (!warm && index == 3) {
        applyModeRegisters();
        reply(REPLY_TO_MODE_FRAMES, {frameA_[0], frameA_[1], frameB_[0]}, time);
        // In the fourth frame of a sign-on, a second byte of 0 announces that scan parameter
        // frames follow.
        if (second == 0) {
            state_ = ModuleState::ScanParameters;
            scanParameterFramesTaken_ = 0;
        } else {
            state_ = ModuleState::SignedOn;
        }
        note(time, "signed on");
    }
}

void Kv36Emulator::applyModeRegisters() {
    const std::uint8_t mode1 = frameA_[0];
    const std::uint8_t mode2 = frameA_[1];
    setup_.standby = (mode1 & 1) != 0;
    // Bits 2 to 4 hold the power of two: a register value of 20 has 5 there, a gain of 32.
    setup_.gain = 1 << ((mode1 >> 2) & 7);
    setup_.wordLength24 = (mode2 & 128) != 0;
    setup_.unipolar = (mode2 & 16) != 0;
    // The rate code has 11 bits, with the top three in mode2: 2 there and 10 in the low byte give
    // 522.
    setup_.rateCode = (mode2 & 7) * 256 + frameB_[0];
}

void Kv36Emulator::command(std::uint8_t token, std::uint8_t argument, double time) {
    // Only the end-scan token is accepted while a scan runs. The single-byte reset and cancel do
    // not come this way; takeFrameByte handles them, and they stop the scan.
    if (scan_) {
        if (token == module::END_SCAN) {
            scan_->endScan(time);
            if (scan_->finished()) scan_.reset();
        } else {
            violation(time, "token " + std::to_string(token) + " during a scan");
            reply(token, {module::ERR_PENDING}, time);
        }
        return;
    }
    if (pending_) {
        violation(time, "token " + std::to_string(token) + " while a conversion is pending");
        reply(token, {module::ERR_PENDING}, time);
        return;
    }
    switch (token) {
        case module::SELECT_CHANNEL:
            // Channel and external code share the byte: 0x35 selects channel 3 and code 5. Like
            // the other settings, this gets no reply.
            channel_ = (argument >> 4) & 7;
            extCode_ = argument & 15;
            return;
        case module::SET_OUTPUT:
            outputCode_ = argument;
            return;
        case module::SET_FILTER:
            setup_.filterIndex = argument;
            return;
        case module::SET_AVERAGING:
            setup_.averagingExponent = argument & 15;
            return;
        case module::DAC_DATA: {
            // Register 7 and 11 take the control words of the counters 4..6 and
            // 8..10; a counter takes its count low byte first.
            if (dacSelected_ == 7 || dacSelected_ == 11) {
                // The top two bits choose the counter from a base of 4 or 8: at register 7 the
                // argument 0x40 means counter 5. The control word also makes that counter expect
                // its low byte next.
                const int counter = (dacSelected_ - 3) + ((argument >> 6) & 3);
                if (counter >= 0 && counter < 16) {
                    dacControl_[counter] = argument;
                    dacBytesWritten_[counter] = 0;
                }
            } else {
                const int r = dacSelected_;
                // The bytes 0x34 and then 0x12 load 0x1234. The count is marked as loaded only
                // with the high byte.
                if (dacBytesWritten_[r] == 0) {
                    dacCounts_[r] = static_cast<std::uint16_t>((dacCounts_[r] & 0xFF00) | argument);
                    dacBytesWritten_[r] = 1;
                } else {
                    dacCounts_[r] =
                        static_cast<std::uint16_t>((dacCounts_[r] & 0x00FF) | (argument << 8));
                    dacBytesWritten_[r] = 0;
                    dacLoaded_[r] = true;
                }
            }
            return;
        }
        case module::DAC_SELECT:
            dacSelected_ = argument & 15;
            return;
        case module::READ_INPUTS:
            reply(token, {module::READ_INPUTS, options_.signal.digitalInputs}, time);
            return;
        case module::CONVERT:
        case module::CALIBRATE_OFFSET:
        case module::CALIBRATE_FULL_SCALE: {
            if (setup_.standby) {
                reply(token, {module::ERR_DRDY}, time);
                return;
            }
            reply(token, {token}, time, ReplyPart::Opening);
            // Takes reply_ along, as the opening part has just set it, so that the data sent later
            // stays under the same fault and byte count.
            Pending pending{token, channel_, extCode_, time + setup_.conversionSeconds(), reply_};
            if (token != module::CONVERT) {
                pending.channel = (argument >> 4) & 7;
                pending.extCode = argument & 15;
                // A calibration waits for the filter and then three sample periods: at 60 Hz those
                // three add 0.05 s. Its channel and code come from the argument, not from the last
                // selection.
                pending.doneAt = time + setup_.filterDelaySeconds() + 3.0 / setup_.sampleRate();
            }
            pending_ = pending;
            return;
        }
        case module::WARM_START:
            reply(token, {module::WARM_START}, time);
            state_ = ModuleState::WarmStartFrames;
            modeFramesTaken_ = 0;
            return;
        case module::READ_VERSION:
            reply(token, {module::READ_VERSION, options_.signal.firmwareVersion}, time);
            return;
        case module::READ_CHECKSUM:
            // The echo has a call of its own because it belongs to the sum: checksum_ is read for
            // the second call only after the echo was added. The reset then also removes the
            // checksum byte from the next sum.
            reply(token, {module::READ_CHECKSUM}, time, ReplyPart::Opening);
            reply(token, {checksum_}, time, ReplyPart::Rest);
            checksum_ = 0;
            return;
        case module::GO_TO_SLEEP: {
            const double out = reply(token, {module::ASLEEP}, time);
            // The rate drops only once the reply is out, so the host can still read it at the old
            // rate.
            speedChange_ = {std::max(out, time), WAKE_UP_BAUD};
            state_ = ModuleState::Asleep;
            note(time, "asleep");
            return;
        }
        case module::SCAN_NORMAL:
        case module::SCAN_SINGLE:
        case module::SCAN_SELF_CALIBRATING: {
            ScanPlan plan;
            plan.token = token;
            // The clock that paces a scan slows with the baud rate. Count 0 gives 1 / 3906.25 =
            // 0.256 ms at 9600 baud and 32 times that, about 8.2 ms, at 300.
            plan.intervalSeconds =
                (scanIntervalCount_ + 1.0) / (3906.25 / std::ldexp(1.0, baudIndexOf(baud_)));
            plan.channelCodes = scanChannelCodes_;
            plan.singleChannelCode = argument;
            plan.calibrationExtCode = extCode_;
            // A scan needs the parameters to have been loaded once, and at least one point in the
            // channel codes unless it reads a single channel.
            if (!scanParametersLoaded_ ||
                (token != module::SCAN_SINGLE && scanPoints(plan.channelCodes).empty())) {
                reply(token, {module::ERR_SCAN}, time);
                return;
            }
            // The echo is queued before the scan engine exists, so that it stands ahead of the
            // scan's own output.
            reply(token, {token}, time);
            scan_ = std::make_unique<ScanEngine>(*this, plan, time);
            note(time, "scan started, interval " + std::to_string(plan.intervalSeconds) + " s");
            return;
        }
        case module::END_SCAN:
            reply(token, {module::END_SCAN}, time);
            return;
        default:
            violation(time, "unknown token " + std::to_string(token));
            reply(token, {module::ERR_COMMUNICATION}, time);
            return;
    }
}

void Kv36Emulator::masterReset(double time) {
    // Running work and unsent bytes go first, so that the answer is next on the line. The answer
    // uses the present rate, and the change to 300 baud follows it.
    scan_.reset();
    pending_.reset();
    dropUnsentOutput(time);
    const double out = reply(module::WAKE, {module::AWAKE}, time);
    speedChange_ = {std::max(out, time), WAKE_UP_BAUD};
    state_ = ModuleState::Asleep;
    frame_.clear();
    note(time, "master reset");
}

void Kv36Emulator::breakSeen(double time) {
    scan_.reset();
    pending_.reset();
    dropUnsentOutput(time);
    // A planned speed change must not fire later and undo the reset. Unlike a master reset, the
    // break switches to 300 baud before the answer, which is therefore sent at that rate.
    speedChange_.reset();
    baud_ = WAKE_UP_BAUD;
    state_ = ModuleState::Asleep;
    frame_.clear();
    note(time, "line break: reset to 300 baud");
    countExchange();
    reply(module::WAKE, {module::AWAKE}, time);
}

void Kv36Emulator::cancel(double time) {
    scan_.reset();
    pending_.reset();
    // Must come before the echo, or bytes still waiting from a scan would reach the host ahead of
    // it. The module stays signed on at the same rate.
    dropUnsentOutput(time);
    reply(module::CANCEL, {module::CANCEL}, time);
    note(time, "cancel");
}

}  // namespace kvtool
