// The KV36 module emulator: a pure state machine in time. Bytes come in with
// the line speed they were sent at and the time they had completely arrived;
// bytes go out with the time they are due (completely sent), paced at 10 bits
// per byte at the module's own speed. No threads, no I/O and no clock reads:
// the simulated port (virtual time) and the pty host (real time) drive it.
//
// How the module behaves, where the program's side of the exchange leaves it
// open (these are this emulator's choices):
//
// Wake-up (not signed on, or asleep): listens at 300 baud. Byte 0 is answered
// by 3. Byte 136 opens the sign-on and restarts the checksum; any other byte
// is answered by error code 5. The byte after 136 is the baud index: above 5 it
// is answered by error code 6, else it is echoed (at 300 baud) and the module
// moves to that speed once the echo is out. It then echoes every byte 1..255
// (the echo test) until a 0, after which it takes the four mode frames A, B, C
// and D (value, value, sum) and answers the three mode bytes: modeByte1 as
// received, modeByte2 and rateCodeLow. D's argument 0 means five scan
// parameter frames follow, which it takes as data, answering nothing.
//
// Signed on: a frame is token, argument and (token + argument) mod 256; a wrong
// sum is answered by error code 1 and the frame is dropped. A frame whose next
// byte is more than 0.1 s late is dropped too (so one lost byte costs one
// frame); when that happens in the mode, warm-start or parameter frames the
// module goes back to taking commands. Outside a frame two single bytes are
// recognised: 0 (master reset: answers 3 at the current speed, then back to
// 300 baud, not signed on) and 133 (cancel: whatever is
// pending is abandoned, queued bytes not yet on the line are dropped, and it
// answers 133). A frame that arrives while a conversion or calibration is
// pending is answered by error code 2 and dropped. Tokens without a reply: 1
// (channel * 16 + ext), 2 (output byte), 3 (filter), 4 (averaging), 7 and 9
// (DAC data and register select, handled as the 8254-like counter bank the
// control bytes describe). 128 answers 128 and the digital inputs; 134 answers
// 134 and the version byte; 135 answers 135 and the checksum. 129 answers 129
// at once and the reading when the conversion is done (averagingFactor /
// sampleRate later). 130 / 131 answer the token at once and the calibration
// reading of the channel in the argument when the calibration is done
// (filterDelay + 3 sample periods; a calibration does not average). 132 answers
// 132 at once and the three mode bytes after frames A and B. 136 answers 128
// and the module goes to sleep at 300 baud once that byte is out. 137, 139 and
// 140 start a scan (see scan_engine.h) and echo the token; without loaded scan
// parameters, or with no data point, they are answered by error code 10.
// In standby a conversion or calibration is answered by error code 4 (no data
// ready). Any other token is answered by error code 0. While a scan runs only
// 138 (end scan), 133 and 0 are taken; every other frame gets error code 2.
//
// The checksum is the sum mod 256 of every byte put on the line since the
// sign-on byte 136, restarted after each checksum byte sent. A byte dropped by
// a cancel before it went out is not counted; a byte lost by a fault is.
//
// Line speed: a byte sent at another speed than the module's is resampled as a
// UART at the module's speed would see it (line_garble.h). A character with a
// framing error and all data bits 0 is a line break: slower wake-up bytes (a 0
// at 300 baud seen at 9600) look like that, and the module takes a break as a
// master reset that puts it at 300 baud at once, so that it answers 3 at the
// speed the host is calling at. Other garbled characters are taken as data
// when their framing is good and ignored otherwise.
//
// The mode registers: modeByte1 bit 0 standby, bits 2..4 log2 of the gain;
// modeByte2 bits 0..2 the rate code's high bits, bit 4 unipolar, bit 7 24-bit
// words; rateCodeLow the code's low byte. A rate code of 0 counts as 1.
// The gain multiplies the input voltage before the conversion (readings clip at
// the ends of the range). Calibrations are answered but change no reading: the
// model has no drift to correct.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/scan_engine.h"
#include "sim/signal_model.h"

namespace kvtool {

// Keys of the replies a fault can aim at: a token (frames and the single bytes
// 0 and 133 by their value) or one of the replies of the wake-up below.
inline constexpr int REPLY_TO_BAUD_INDEX = 256;   // the baud echo
inline constexpr int REPLY_TO_MODE_FRAMES = 257;  // the three mode bytes (sign-on and warm start)
inline constexpr int REPLY_TO_TEST_BYTE = 258;    // an echo-test echo
// REPLY_TO_RECORD_START and REPLY_TO_RECORD_END: scan_engine.h.

enum class ReplyFaultKind {
    Silent,     // no reply at all
    WrongEcho,  // the reply's first byte replaced by `value`
    ErrorCode,  // the whole reply replaced by the single byte `value`
    Late,       // the reply sent `delaySeconds` late (what follows queues behind it)
    LostByte,   // the reply's byte number `byteIndex` (0 = first) is never sent
    ExtraByte,  // `value` sent after the reply (after the reading, for a conversion)
};

struct ReplyFault {
    int replyTo = 0;     // token or REPLY_TO_...
    int occurrence = 1;  // the n-th such reply (1 = first); 0 = every one
    ReplyFaultKind kind = ReplyFaultKind::Silent;
    std::uint8_t value = 0;
    double delaySeconds = 0.0;
    int byteIndex = 0;
};

struct FaultPlan {
    // Ignore everything from the start (0) or after this many exchanges (each
    // single byte and each frame the module has taken counts as one).
    std::optional<int> silentAfterExchanges;
    // The line vanishes after this many exchanges, as the first byte of the
    // next one arrives (0: from the start): the device is closed under the
    // program (simulated port: DeviceGone; pty: hang-up).
    std::optional<int> vanishAfterExchanges;
    std::vector<ReplyFault> replies;

    // Every reset byte goes unanswered (a module that never wakes).
    void neverAnswerReset() { replies.push_back({0, 0, ReplyFaultKind::Silent}); }
};

struct EmulatorOptions {
    SignalModel signal;
    FaultPlan faults;
    std::uint64_t noiseSeed = 36;
};

// One byte on its way to the host.
struct OutputByte {
    std::uint8_t byte = 0;
    int baud = 300;      // the speed it is sent at
    double start = 0.0;  // its start bit
    double due = 0.0;    // its stop bit ends; the host has it from then on
};

// What happened, for kv36sim --verbose and for tests.
struct EmulatorEvent {
    double time = 0.0;
    std::string text;
};

enum class ModuleState {
    Asleep,          // wake-up state at 300 baud (also after a reset or sleep)
    SignOnBaud,      // 136 taken, waiting for the baud index
    EchoTest,        // baud echoed: echoing test bytes until a 0
    ModeFrames,      // taking frames A..D
    ScanParameters,  // taking the five scan parameter frames
    SignedOn,
    WarmStartFrames,  // 132 taken, waiting for frames A and B
};

class Kv36Emulator final : public ScanHost {
  public:
    explicit Kv36Emulator(EmulatorOptions options = {});
    ~Kv36Emulator();
    Kv36Emulator(const Kv36Emulator&) = delete;
    Kv36Emulator& operator=(const Kv36Emulator&) = delete;

    // A byte that had completely arrived at `time`, sent at `baud`. Times never
    // go back; the emulator first runs its own timers up to `time`.
    void receive(std::uint8_t byte, int baud, double time);

    // Runs conversions, calibrations, scans and speed changes up to `time`.
    void advanceTo(double time);

    // The earliest time at which something will happen: an output byte due or
    // an internal timer. Nothing when the module is idle.
    std::optional<double> nextEventTime() const;

    // Output bytes due at or before `time` (in order), removed from the queue.
    // Runs the timers up to `time` first.
    std::vector<OutputByte> takeOutputDueBy(double time);
    bool hasPendingOutput() const { return !output_.empty(); }

    // The module's line speed at the latest time it has seen.
    int baud() const { return baud_; }
    ModuleState state() const { return state_; }
    bool signedOn() const;
    bool asleep() const { return state_ == ModuleState::Asleep; }
    bool scanning() const;
    bool lineGone() const { return lineGone_; }
    std::uint8_t checksum() const { return checksum_; }
    const ConverterSetup& setup() const override { return setup_; }
    int channel() const { return channel_; }
    int extCode() const { return extCode_; }
    std::uint8_t outputCode() const { return outputCode_; }
    // The 16-bit count loaded into DAC counter register `selectCode` (4, 5, 6,
    // 8, 9, 10); nothing until both bytes have been written.
    std::optional<std::uint16_t> dacCount(int selectCode) const;
    std::uint8_t dacControlByte(int counterRegister) const;
    int exchanges() const { return exchanges_; }
    std::uint32_t scanIntervalCount() const { return scanIntervalCount_; }
    const std::array<std::uint8_t, 6>& scanChannelCodes() const { return scanChannelCodes_; }

    SignalModel& signal() { return options_.signal; }
    FaultPlan& faults() { return options_.faults; }

    // Bytes that arrived at the module's own line speed and that it could not
    // take in the state it was in (a byte other than the wake-up or sign-on
    // byte while asleep, a baud index out of range, a frame with a wrong
    // checksum, an unknown token, a command while one is pending or a scan
    // runs). Bytes garbled by a speed mismatch are not counted: the sign-on's
    // wake-up at 300 baud makes those on purpose.
    int protocolViolations() const { return violations_; }
    // What the first few of them were, for a test's failure message.
    const std::vector<std::string>& protocolViolationNotes() const { return violationNotes_; }

    // The log of what the module did (kept only while enabled).
    void enableLog(bool on) { logEnabled_ = on; }
    std::vector<EmulatorEvent> takeLog();

    // Used by the scan engine: one reading of channel/ext put on the line at
    // readyTime, record bytes, and a reply open to the faults aimed at it.
    void queueReading(int channel, int extCode, double readyTime) override;
    void queueBytes(const std::vector<std::uint8_t>& bytes, double readyTime) override;
    void sendReply(int replyTo, const std::vector<std::uint8_t>& bytes, double readyTime) override;

  private:
    // Which part of a reply a call sends: a reply in one piece, or the
    // opening of one (the echo before a reading) and the rest of it later.
    // The fault aimed at a reply is chosen with its first part and follows it
    // to its rest; an extra byte comes after the last part.
    enum class ReplyPart { Whole, Opening, Rest };

    // The fault of a reply in progress, and the number of its bytes sent.
    struct ReplyProgress {
        std::optional<ReplyFault> fault;
        int bytesSent = 0;
    };

    struct Pending {
        std::uint8_t token = 0;
        int channel = 0;
        int extCode = 0;
        double doneAt = 0.0;
        ReplyProgress reply;  // of the echo already sent
    };

    void takeByte(std::uint8_t byte, double time);
    void takeWakeUpByte(std::uint8_t byte, double time);
    void takeFrameByte(std::uint8_t byte, double time);
    void frameComplete(std::uint8_t first, std::uint8_t second, double time);
    void command(std::uint8_t token, std::uint8_t argument, double time);
    void modeFrame(std::uint8_t first, std::uint8_t second, double time);
    void applyModeRegisters();
    void masterReset(double time);
    void cancel(double time);
    void breakSeen(double time);

    // Sends a reply, or a part of one, subject to the faults aimed at
    // `replyTo`. Returns when its last byte is due (readyTime when nothing is
    // sent).
    double reply(int replyTo, std::vector<std::uint8_t> bytes, double readyTime,
                 ReplyPart part = ReplyPart::Whole);
    double schedule(std::uint8_t byte, double readyTime, bool lost = false);
    void dropUnsentOutput(double time);
    void countExchange();
    void violation(double time, const std::string& what);
    void runTimersTo(double time);
    void note(double time, std::string text);

    EmulatorOptions options_;
    NoiseSource noise_;
    ModuleState state_ = ModuleState::Asleep;
    int baud_ = 300;
    std::optional<std::pair<double, int>> speedChange_;  // time, new baud
    bool sleepAfterSpeedChange_ = false;
    double now_ = 0.0;
    double lineFreeAt_ = 0.0;
    std::deque<OutputByte> output_;
    std::uint8_t checksum_ = 0;

    std::vector<std::uint8_t> frame_;
    int modeFramesTaken_ = 0;
    std::array<std::uint8_t, 2> frameA_{};
    std::array<std::uint8_t, 2> frameB_{};
    int scanParameterFramesTaken_ = 0;
    std::array<std::uint8_t, 10> scanParameterBytes_{};
    bool scanParametersLoaded_ = false;
    std::uint32_t scanIntervalCount_ = 0;
    std::array<std::uint8_t, 6> scanChannelCodes_{};

    ConverterSetup setup_;
    int channel_ = 0;
    int extCode_ = 0;
    std::uint8_t outputCode_ = 0;
    std::optional<Pending> pending_;
    int dacSelected_ = 0;
    std::array<std::uint8_t, 16> dacControl_{};
    std::array<std::uint16_t, 16> dacCounts_{};
    std::array<int, 16> dacBytesWritten_{};  // 0: low next, 1: high next
    std::array<bool, 16> dacLoaded_{};

    int exchanges_ = 0;
    std::array<int, REPLY_TO_RECORD_END + 1> replyCounts_{};
    ReplyProgress reply_;  // of the reply being sent
    double lastFrameByteAt_ = 0.0;
    bool silent_ = false;
    bool lineGone_ = false;
    bool logEnabled_ = false;
    bool garbledInput_ = false;  // the byte being taken was resampled from another speed
    int violations_ = 0;
    std::vector<std::string> violationNotes_;
    std::vector<EmulatorEvent> log_;
    std::unique_ptr<ScanEngine> scan_;
};

// 10 bits per byte at `baud`.
double byteSeconds(int baud);

}  // namespace kvtool
