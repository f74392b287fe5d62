#include "module/scan_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "datalog/data_log.h"
#include "link/transport.h"
#include "module/scan_interval_limits.h"
#include "module/scan_rows.h"

namespace kvtool {

namespace {

constexpr double LONGEST_REST_SECONDS = 1.0;
constexpr double SHORTEST_REST_SECONDS = 0.01;
// An entered run asks for no number of scans: it runs until it is stopped.
constexpr int NO_SCANS_WANTED = std::numeric_limits<int>::max();

// The plan's scan configuration over a record, its channel points derived.
void putScanSettings(SessionState& state, const ScanSettings& scan) {
    static_cast<ScanSettings&>(state) = scan;
    deriveChannelPoints(state);
}

ScanRefused refusalOf(const ScanCheck& check) {
    ScanRefused refused;
    refused.check = check;
    switch (check.refusal) {
        case ScanRefusal::NoDataPoints:
            refused.message = "the scan has no data points: give a channel its codes";
            refused.limits = "at least one scan channel with its codes";
            break;
        case ScanRefusal::IntervalOutOfLimits: {
            char range[96];
            std::snprintf(range, sizeof range, "%.4g to %.4g seconds", check.minInterval,
                          check.maxInterval);
            refused.message = "the interval must be from " + std::string(range) + " for this scan";
            refused.limits = range;
            break;
        }
        case ScanRefusal::InputBufferTooSmall:
            refused.message = "Input buffer too small: this scan needs a receive buffer of " +
                              std::to_string(check.bufferNeeded) + " bytes, the one set is " +
                              std::to_string(check.bufferInForce);
            refused.limits =
                "a receive buffer of at least " + std::to_string(check.bufferNeeded) + " bytes";
            break;
        case ScanRefusal::None:
            break;
    }
    return refused;
}

// The entered scan loaded into the module, and the input buffer too small
// to hold it.
ScanCheck bufferTooSmall(const SessionState& state) {
    ScanCheck check;
    check.refusal = ScanRefusal::InputBufferTooSmall;
    const ScanIntervalLimits limits = scanIntervalLimits(state);
    check.minInterval = alignedMinInterval(limits);
    check.maxInterval = alignedMaxInterval(limits);
    check.bytesPerScan = state.bytesPerScan;
    check.bufferNeeded = scanBufferNeeded(state);
    check.bufferInForce = state.inputBufferSize;
    return check;
}

}  // namespace

ScanCheck checkScanPlan(const SessionState& state, const ScanRunPlan& plan) {
    SessionState trial = state;
    putScanSettings(trial, plan.scan);
    ScanCheck check;
    check.bufferInForce = trial.inputBufferSize;
    if (trial.pointsPerScan == 0) {
        check.refusal = ScanRefusal::NoDataPoints;
        return check;
    }
    const ScanIntervalLimits limits = scanIntervalLimits(trial);
    check.minInterval = alignedMinInterval(limits);
    check.maxInterval = alignedMaxInterval(limits);
    if (!storeScanInterval(trial, plan.scan.scanInterval, limits)) {
        check.refusal = ScanRefusal::IntervalOutOfLimits;
        return check;
    }
    trial.bytesPerScan = bytesPerScanOf(trial);
    check.bytesPerScan = trial.bytesPerScan;
    check.bufferNeeded = scanBufferNeeded(trial);
    if (!scanFitsBuffer(trial)) check.refusal = ScanRefusal::InputBufferTooSmall;
    return check;
}

ScanRun::ScanRun(LineSession& session, const ScanRunPlan& plan)
    : session_(&session), wanted_(plan.scans), asTheyArrive_(plan.recordsAsTheyArrive) {
    SessionState& state = session.state;
    const ScanCheck check = checkScanPlan(state, plan);
    if (!check.fits()) throw refusalOf(check);
    putScanSettings(state, plan.scan);
    storeScanInterval(state, plan.scan.scanInterval, scanIntervalLimits(state));
    state.bytesPerScan = check.bytesPerScan;
    begin(nullptr);
}

ScanRun::ScanRun(LineSession& session, const ScanEntry& entry)
    : session_(&session), wanted_(NO_SCANS_WANTED), asTheyArrive_(false) {
    if (session.state.pointsPerScan == 0) {
        ScanCheck check;
        check.refusal = ScanRefusal::NoDataPoints;
        check.bufferInForce = session.state.inputBufferSize;
        throw refusalOf(check);
    }
    begin(&entry);
}

void ScanRun::begin(const ScanEntry* entry) {
    LineSession& session = *session_;
    SessionState& state = session.state;
    // The scan's own sign-on follows the reset, with its own token.
    state.signOnArgFlag = FALSE_FLAG;
    masterReset(session);
    if (entry != nullptr) {
        // Asleep after the reset, the module takes an averaging that the
        // interval's check lowers with the sign-on's mode frames.
        entry->settleInterval();
    }
    const int token = loadScan(session);
    // A plan's buffer was checked before anything was sent; an entered
    // scan's only now that it is loaded, as the operator has always seen it.
    if (entry != nullptr && !scanFitsBuffer(state)) throw refusalOf(bufferTooSmall(state));
    startScan(session, token);
    start_ = session.wallClock();
    // The run counts what comes, down to the end token's single byte.
    wakeForEveryByte(session);
}

bool ScanRun::step() {
    if (ended_) return true;
    const SessionState& state = session_->state;
    count();
    if (asTheyArrive_) readArrivedScans();
    const auto inBuffer = static_cast<std::int32_t>(std::floor(state.scansCompleted));
    if (running() && (stopAsked_ || read_ + inBuffer >= wanted_)) {
        stopNow();
        return false;
    }
    if (allSent()) return false;
    if (bufferNearlyFull()) {
        cancelAsCounted(true);
        return false;
    }
    return true;
}

float ScanRun::count() {
    return countScans(*session_);
}

bool ScanRun::allSent() {
    if (!scanBufferQuiet(*session_)) return false;
    ended_ = true;
    return true;
}

bool ScanRun::bufferNearlyFull() {
    return scanBufferNearlyFull(*session_);
}

void ScanRun::stopNow() {
    if (running()) endScan(*session_);
}

void ScanRun::cancelAsCounted(bool bufferFull) {
    cancelScan(*session_);
    if (bufferFull) bufferFull_ = true;
    ended_ = true;
}

bool ScanRun::running() const {
    return session_->state.scanRunning != 0;
}

double ScanRun::restSeconds() const {
    const SessionState& state = session_->state;
    if (state.scanRunning == 0 || !(state.scanInterval > 0.0)) return LONGEST_REST_SECONDS;
    const double elapsed = state.elapsedSeconds;
    const double next =
        (std::floor(elapsed / state.scanInterval) + 1.0) * state.scanInterval - elapsed;
    return std::clamp(next, SHORTEST_REST_SECONDS, LONGEST_REST_SECONDS);
}

std::vector<LogRow> ScanRun::takeRecords() {
    std::vector<LogRow> records;
    records.swap(records_);
    return records;
}

void ScanRun::cancel() {
    cancelAsCounted();
    count();
}

ScanRunProgress ScanRun::progress() const {
    const SessionState& state = session_->state;
    ScanRunProgress progress;
    progress.stopping = state.scanRunning == 0 && !ended_;
    progress.scansRead = read_;
    progress.scansWaiting = state.scansCompleted;
    progress.elapsedSeconds = state.elapsedSeconds;
    progress.intervalSeconds = state.scanInterval;
    progress.bytesPerScan = state.bytesPerScan;
    progress.startTimeText = state.startTimeText;
    return progress;
}

ScanRunResult ScanRun::finish() {
    LineSession& session = *session_;
    SessionState& state = session.state;
    if (asTheyArrive_) {
        countScans(session);
        readArrivedScans();
        // The end token follows the whole scans of the run, read or not.
        state.scansCompleted = static_cast<float>(read_);
    } else {
        readWholeScans(static_cast<std::int32_t>(std::floor(state.scansCompleted)));
    }
    const ScanEnd end = framingFailed_ ? ScanEnd::NoEndToken : takeScanEnd(session);
    finishScanRetrieval(session, end);
    ended_ = true;
    return {end, bufferFull_, framingFailed_, read_};
}

void ScanRun::readArrivedScans() {
    if (framingFailed_) return;
    SessionState& state = session_->state;
    readWholeScans(static_cast<std::int32_t>(std::floor(state.scansCompleted)));
    if (!framingFailed_) state.scansCompleted -= std::floor(state.scansCompleted);
}

void ScanRun::readWholeScans(std::int32_t count) {
    LineSession& session = *session_;
    const double interval = session.state.scanInterval;
    for (; count > 0; --count) {
        const std::int32_t number = read_ + 1;
        const std::optional<std::vector<LogRow>> rows = readNextScanRows(session, number);
        if (!rows) {
            framingFailed_ = true;
            return;
        }
        const auto taken =
            start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         std::chrono::duration<double>(interval * static_cast<double>(number - 1)));
        for (LogRow row : *rows) {
            row.when = taken;
            row.time = isoLocalTime(taken);
            recordLogRow(session, row);
            // At the end the records go to the data log alone.
            if (asTheyArrive_) records_.push_back(std::move(row));
        }
        read_ = number;
    }
}

}  // namespace kvtool
