// A scan run: the one place that composes the start of a scan, and the run
// itself, stepped by the front end's own loop. A plan's start is checked
// before anything is sent; the screens' start asks the operator on the way
// (the interval after the reset) and learns only once the scan is loaded
// whether the input buffer holds it. Each pass of the loop calls step() and
// rests for restSeconds(); the records come as they arrive or at the end
// (the plan says which), the run stops itself once the scans wanted are in,
// and the front end may ask it to stop or cancel it at any pass. A front end
// that keeps an order of its own in each pass drives the same steps one by
// one. finish() reads the end of the records and says how the run went.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/session.h"
#include "datalog/log_row.h"
#include "module/module_settings.h"
#include "module/scan_engine.h"

namespace kvtool {

struct ScanRunPlan {
    // The scan configuration as the configuration file holds it; the
    // interval is put on the module's clock grid at the start.
    ScanSettings scan;
    // The run asks the module to stop once this many scans are in.
    int scans = 1;
    // True: step() reads every whole scan out of the input buffer as it
    // arrives; false: the scans wait in the buffer until finish().
    bool recordsAsTheyArrive = false;
};

enum class ScanRefusal { None, NoDataPoints, IntervalOutOfLimits, InputBufferTooSmall };

// What a plan asks of the line and the module in force, and whether they can
// give it.
struct ScanCheck {
    ScanRefusal refusal = ScanRefusal::None;
    // The interval's limits for this scan, on the clock grid.
    double minInterval = 0.0;
    double maxInterval = 0.0;
    float bytesPerScan = 0.0f;
    std::int32_t bufferNeeded = 0;   // the smallest receive buffer that holds a scan
    std::int32_t bufferInForce = 0;  // the receive buffer of the line
    bool fits() const { return refusal == ScanRefusal::None; }
};

// A plan that cannot run, refused before anything is sent. A start that the
// operator enters is refused InputBufferTooSmall only after its sign-on and
// parameters, the module left signed on and loaded.
struct ScanRefused : ValueRefused {
    ScanCheck check;
};

// The front end's own part of a start that the operator enters: the scan is
// the one configured in the session's state, its interval settled on the way.
struct ScanEntry {
    // After the master reset, before the scan's sign-on: checks the stored
    // interval against the limits of the settings in force (the screens ask
    // for another only while it lies outside them), and leaves it on the
    // clock grid with its count in intervalBytes.
    std::function<void()> settleInterval;
};

struct ScanRunProgress {
    bool stopping = false;       // asked to stop: the module finishes its scan
    std::int32_t scansRead = 0;  // handed out as records so far
    float scansWaiting = 0.0f;   // in the input buffer, with a fraction
    float elapsedSeconds = 0.0f;
    double intervalSeconds = 0.0;
    float bytesPerScan = 0.0f;
    std::string startTimeText;  // hh:mm:ss at the start echo
};

struct ScanRunResult {
    ScanEnd end = ScanEnd::Complete;
    bool bufferFull = false;     // cancelled before the buffer overflowed
    bool framingFailed = false;  // a record was malformed: NoEndToken
    std::int32_t scans = 0;      // scans handed out as records
};

// The check of a plan against the settings and the line of `state`.
ScanCheck checkScanPlan(const SessionState& state, const ScanRunPlan& plan);

class ScanRun {
  public:
    // The plan is checked (ScanRefused, nothing sent), then the scan start:
    // the master reset, the scan's own sign-on and parameters, its start
    // frame and echo. `session` must outlive the run; its module is signed on.
    ScanRun(LineSession& session, const ScanRunPlan& plan);
    // The start the operator enters: the master reset, the entry's interval,
    // the scan's own sign-on and parameters, then the input buffer's check
    // (ScanRefused, nothing more sent), the start frame and its echo. With
    // no data points it is refused before anything is sent. The run goes on
    // until it is stopped or cancelled, its records left in the buffer.
    ScanRun(LineSession& session, const ScanEntry& entry);

    // One pass: counts what came in, reads the whole scans when they are
    // taken as they arrive, asks the module to stop once the scans wanted
    // are in (or stop() was called), and ends the run once the module has
    // sent all it will or the buffer is about to overflow (the scan is then
    // cancelled). False: no rest before the next pass.
    bool step();
    // How long the caller's loop may rest before a scan can next have come in.
    double restSeconds() const;

    // The records read since the last call, each row stamped with the time
    // its scan began (the start plus (number - 1) intervals).
    std::vector<LogRow> takeRecords();

    // The end-scan frame on the next pass: the module finishes its scan.
    void stop() { stopAsked_ = true; }
    // The cancel byte now: the module stops at once; the run has ended. What
    // came in meanwhile is counted for finish().
    void cancel();

    // The steps of a pass one by one, for a front end that orders them
    // itself (the screens draw after the count and read a key before the
    // full buffer's check); step() is made of them.
    // What the input buffer holds now, in scans, with a fraction for one
    // still arriving (a stopping scan's end token not counted).
    float count();
    // Stopping, whole scans in and no byte for the time-out (waited here):
    // the module has sent all it will, and the run has ended.
    bool allSent();
    // The input buffer is about to overflow: the scan must be cancelled now.
    bool bufferNearlyFull();
    // The end-scan frame now, if the scan still runs: the module finishes
    // the scan it is in, then sends the end token.
    void stopNow();
    // The cancel byte now, the count left as the last pass made it; the run
    // has ended. `bufferFull`: cancelled before the buffer overflowed.
    void cancelAsCounted(bool bufferFull = false);
    // From the start echo until the module is asked to stop.
    bool running() const;

    bool ended() const { return ended_; }
    ScanRunProgress progress() const;
    std::chrono::system_clock::time_point start() const { return start_; }

    // Reads what is left, then the end token; a complete run is checked with
    // the checksum, a faulty one leaves a system calibration due.
    ScanRunResult finish();

  private:
    void begin(const ScanEntry* entry);
    void readArrivedScans();
    void readWholeScans(std::int32_t count);

    LineSession* session_;
    int wanted_;
    bool asTheyArrive_;
    bool stopAsked_ = false;
    bool ended_ = false;
    bool bufferFull_ = false;
    bool framingFailed_ = false;
    std::int32_t read_ = 0;
    std::chrono::system_clock::time_point start_;
    std::vector<LogRow> records_;
};

}  // namespace kvtool
