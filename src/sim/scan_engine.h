// The module's scan engine: an interval counter clocked at 3906.25 / 2^baudIndex
// Hz starts a scan every (intervalCount + 1) clock periods. A normal scan (137)
// sends 240, one reading per data point of the six scan channels (each taking
// 0.82 filter delays of settling and averagingFactor + 2 sample periods) and
// 15; a self-calibration scan (140) sends the offset (channel 7) and
// full-scale (channel 6) readings after the 240, each taking 4 sample periods
// and a filter delay; a single-channel scan (139) sends one bare reading of
// the channel and code in its argument, taking averagingFactor sample periods.
// A scan tick that comes while the previous record is still being converted
// is skipped. End scan (138) lets the record in progress finish and then sends
// 138; a cancel stops the engine at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/signal_model.h"

namespace kvtool {

// Keys of the scan record's opening and closing bytes (the n-th record's),
// for the faults aimed at replies (kv36_emulator.h has the others).
inline constexpr int REPLY_TO_RECORD_START = 259;
inline constexpr int REPLY_TO_RECORD_END = 260;

// What the engine needs of the module it runs in: the converter's setup and
// the module's output queue. The emulator implements it, so the engine never
// sees the emulator's own header.
class ScanHost {
  public:
    virtual const ConverterSetup& setup() const = 0;
    // One reading of channel/ext put on the line at readyTime, record bytes,
    // and a reply open to the faults aimed at it.
    virtual void queueReading(int channel, int extCode, double readyTime) = 0;
    virtual void queueBytes(const std::vector<std::uint8_t>& bytes, double readyTime) = 0;
    virtual void sendReply(int replyTo, const std::vector<std::uint8_t>& bytes,
                           double readyTime) = 0;

  protected:
    ~ScanHost() = default;
};

struct ScanPlan {
    std::uint8_t token = 137;  // 137 normal, 139 single channel, 140 self-calibration
    double intervalSeconds = 1.0;
    std::array<std::uint8_t, 6> channelCodes{};  // start * 16 + end per scan channel
    std::uint8_t singleChannelCode = 0;          // channel * 16 + ext for 139
    int calibrationExtCode = 0;                  // ext code of the type-2 calibration readings
};

// The data points of a normal scan in record order: (channel, ext code).
std::vector<std::pair<int, int>> scanPoints(const std::array<std::uint8_t, 6>& channelCodes);

class ScanEngine {
  public:
    ScanEngine(ScanHost& module, ScanPlan plan, double startTime);

    // Runs the engine up to `time`, queueing the bytes it sends.
    void runTo(double time);
    std::optional<double> nextEventTime() const;

    // 138: the record in progress is finished, then 138 is sent.
    void endScan(double time);
    bool finished() const { return finished_; }
    int recordsStarted() const { return recordsStarted_; }

  private:
    struct Step {
        double at;
        int channel;  // -1: a framing byte
        int extCode;
        std::uint8_t byte;
    };

    void startRecord(double time);
    void step(const Step& s);

    ScanHost& module_;
    ScanPlan plan_;
    double firstTick_;
    long tickIndex_ = 0;  // of the next tick the engine will take
    int recordsStarted_ = 0;
    std::vector<Step> steps_;  // of the record in progress
    std::size_t nextStep_ = 0;
    bool ending_ = false;
    bool finished_ = false;
};

}  // namespace kvtool
