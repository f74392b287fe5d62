// A scan run: the one place that composes the start of a scan from a plan,
// checked before anything is sent, and the run itself, stepped by the front
// end's own loop. Each pass of that loop calls step() and rests for
// restSeconds(); the records come as they arrive or at the end (the plan
// says which), the run stops itself once the scans wanted are in, and the
// front end may ask it to stop or cancel it at any pass. finish() reads the
// end of the records and says how the run went.
#pragma once

#include <chrono>
#include <cstdint>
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

// A plan that cannot run, refused before anything is sent.
struct ScanRefused : ValueRefused {
    ScanCheck check;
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
    // The cancel byte now: the module stops at once; the run has ended.
    void cancel();

    bool ended() const { return ended_; }
    ScanRunProgress progress() const;
    std::chrono::system_clock::time_point start() const { return start_; }

    // Reads what is left, then the end token; a complete run is checked with
    // the checksum, a faulty one leaves a system calibration due.
    ScanRunResult finish();

  private:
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
