/*
 * Turns a scan plan into timed output for the module. Each record is laid out in advance by
 * startRecord() as steps with absolute times; runTo() then plays the steps that are due through
 * step(), which hands readings and frame bytes to the ScanHost. nextEventTime() drives that loop
 * and also tells the owner when to call again.
 */
#include "sim/scan_engine.h"

#include <cmath>

#include "sim/module_codes.h"

namespace kvtool {

// The high four bits are the first code, the low four the last, both included: 0x13 gives codes 1,
// 2 and 3. A start above the end, such as 0x20, gives no points for that channel.
std::vector<std::pair<int, int>> scanPoints(const std::array<std::uint8_t, 6>& channelCodes) {
    std::vector<std::pair<int, int>> points;
    for (int channel = 0; channel < 6; ++channel) {
        const int start = channelCodes[channel] >> 4;
        const int end = channelCodes[channel] & 15;
        for (int code = start; code <= end; ++code) points.emplace_back(channel, code);
    }
    return points;
}

ScanEngine::ScanEngine(ScanHost& module, ScanPlan plan, double startTime)
    : module_(module), plan_(plan), firstTick_(startTime) {}

// Steps of an open record come before the next tick. Ticks are multiplied out from firstTick_, so
// rounding errors do not build up over a long scan.
std::optional<double> ScanEngine::nextEventTime() const {
    if (finished_) return std::nullopt;
    if (nextStep_ < steps_.size()) return steps_[nextStep_].at;
    return firstTick_ + tickIndex_ * plan_.intervalSeconds;
}

// Catches up on everything due, `time` included; each event keeps its own time however late the
// call comes.
void ScanEngine::runTo(double time) {
    while (const auto next = nextEventTime()) {
        if (*next > time) break;
        if (nextStep_ < steps_.size()) {
            step(steps_[nextStep_]);
        } else {
            startRecord(*next);
        }
    }
}

// The time the last step ends decides the next tick: with 1 s ticks, a record running from 0 to
// 2.5 s leaves tickIndex_ at 3. plan_.intervalSeconds must be positive for that search to end.
void ScanEngine::startRecord(double time) {
    const ConverterSetup& setup = module_.setup();
    const double rate = setup.sampleRate();
    const double averaging = setup.averagingFactor();
    const double filterDelay = setup.filterDelaySeconds();
    steps_.clear();
    nextStep_ = 0;
    double at = time;
    if (plan_.token == module::SCAN_SINGLE) {
        at += averaging / rate;
        // The mask drops the top bit: 0x23 and 0xA3 both mean channel 2, code 3.
        steps_.push_back({at, plan_.singleChannelCode >> 4 & 7, plan_.singleChannelCode & 15, 0});
    } else {
        steps_.push_back({at, -1, 0, module::RECORD_START});
        if (plan_.token == module::SCAN_SELF_CALIBRATING) {
            at += 4.0 / rate + filterDelay;
            steps_.push_back({at, 7, plan_.calibrationExtCode, 0});
            at += 4.0 / rate + filterDelay;
            steps_.push_back({at, 6, plan_.calibrationExtCode, 0});
        }
        for (const auto& [channel, code] : scanPoints(plan_.channelCodes)) {
            // At about 10 Hz, no averaging and the 0.036 s filter, a point takes 0.0295 + 0.3 s.
            at += filterDelay * 0.82 + (averaging + 2.0) / rate;
            steps_.push_back({at, channel, code, 0});
        }
        steps_.push_back({at, -1, 0, module::RECORD_END});
    }
    ++recordsStarted_;
    // The next tick the engine is free for: ticks during this record are missed.
    ++tickIndex_;
    while (firstTick_ + tickIndex_ * plan_.intervalSeconds < at) ++tickIndex_;
}

void ScanEngine::step(const Step& s) {
    if (s.channel < 0) {
        // The record's frame bytes, open to the faults aimed at them.
        module_.sendReply(
            s.byte == module::RECORD_START ? REPLY_TO_RECORD_START : REPLY_TO_RECORD_END, {s.byte},
            s.at);
    } else {
        module_.queueReading(s.channel, s.extCode, s.at);
    }
    ++nextStep_;
    if (nextStep_ == steps_.size()) {
        steps_.clear();
        nextStep_ = 0;
        if (ending_) {
            module_.sendReply(module::END_SCAN, {module::END_SCAN}, s.at);
            finished_ = true;
        }
    }
}

// Only a record already laid out counts as in progress; then the flag leaves the ending to step().
// Otherwise the reply goes out at once and a tick not yet run is dropped.
void ScanEngine::endScan(double time) {
    if (nextStep_ < steps_.size()) {
        ending_ = true;
        return;
    }
    module_.sendReply(module::END_SCAN, {module::END_SCAN}, time);
    finished_ = true;
}

}  // namespace kvtool
