// The dashboard's loop: the one owner of the module while `serve` runs. It
// signs the handle on, takes one reading after another into the readings
// ring, and between readings applies what the browsers asked for through the
// request queue, one request after the other, each answered with the
// module's state after it; a scan runs as a ScanRun stepped by the same
// loop. SCPI clients' messages are run by the same loop in their turn, as
// the page's requests are (ServeLine). A failure on the line shows as
// "module lost" and the module is signed on again every second until it
// answers.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/module_events.h"
#include "core/session_state.h"
#include "module/module.h"
#include "module/scan_run.h"
#include "web/dashboard_actions.h"
#include "web/serve_instrument.h"

namespace kvtool {

class DataLog;
class DashboardLoop;
class LineClock;
class ReadingRing;
class RequestQueue;
class ScanRecords;
class ScpiServer;
class StatusBoard;
struct ExchangeFailure;

// The events the dashboard's handle is made with: what the front end tells
// of a sign-on, and a conversion that takes long cancelled for a request
// that waits.
class DashboardEvents final : public ModuleEvents {
  public:
    explicit DashboardEvents(ModuleEvents& told) : told_(told) {}
    void wakeAttempt(const WakeAttempt& attempt) override { told_.wakeAttempt(attempt); }
    void moduleAnswered() override { told_.moduleAnswered(); }
    bool cancelRequested() override;

  private:
    friend class DashboardLoop;
    ModuleEvents& told_;
    const DashboardLoop* loop_ = nullptr;
};

struct DashboardParts {
    Module& module;    // made on `events`
    LineClock& clock;  // the handle's clock: the loop rests on it
    DashboardEvents& events;
    DataLog* log = nullptr;  // where the live readings are written
    ReadingRing& readings;
    StatusBoard& status;
    RequestQueue& requests;
    ScanRecords& scanRecords;
};

class DashboardLoop final : public ServeLine {
  public:
    explicit DashboardLoop(DashboardParts parts);
    DashboardLoop(const DashboardLoop&) = delete;
    DashboardLoop& operator=(const DashboardLoop&) = delete;

    // Until a signal ends the program (EndProgram); the handle holds the
    // settings to sign on with.
    void run();

    // A request waits and the conversion in progress takes long enough
    // (averaging / sample rate) that it should be cancelled for it. Decided
    // by the conversion's length, not by how long it has run: the wait is
    // woken when the request comes, and not again.
    bool requestShouldCancel() const;

    // The SCPI clients whose messages the loop runs between readings, and
    // whose data memories take its readings.
    void serveScpi(ScpiServer& scpi) { scpi_ = &scpi; }

    // The SCPI instrument's way to the line: the same checks and calls as a
    // request of the page.
    void applyAction(const DashboardAction& action) override;
    double readVolts() override;
    ServeLineState lineState() const override;
    ScanState scanState() const override;
    std::vector<ScanValue> scanValues(std::size_t from) const override;

  private:
    void connect();
    void lose(const ExchangeFailure& failure);
    void takeReading();
    // The reading just taken: into the spread and noise statistics, the
    // ring, the log and the SCPI clients' data memory.
    void recordReading(const Reading& reading);
    void serveRequests();
    // Every change the page or a SCPI client made is a row of the log, so
    // that a recording says what was done to the module and when.
    void recordAction(const DashboardAction& action);
    // A request of either front end once it may run: wakes a sleeping
    // module first, applies the action and records it. ValueRefused and
    // ExchangeFailure (the module lost) go to the caller.
    void applyRequest(const DashboardAction& action);
    void applyOrRefuse(const DashboardAction& action);
    void applySettings(const SettingsChange& change);
    void startScanRun(const ScanStart& scan);
    void watchScan();
    void finishScanRun();
    void endScanRun(const std::string& outcome);
    void publish();
    nlohmann::json scanJson() const;
    nlohmann::json scanConfigurationJson() const;

    DashboardParts parts_;
    ScpiServer* scpi_ = nullptr;
    Settings configured_;
    std::optional<ScanRun> scan_;
    int scanWanted_ = 0;
    bool awaitingSignOnAfterScan_ = false;
    nlohmann::json lastScan_;
    bool signedOn_ = false;
    std::string connection_;
    std::string message_;
    int firmwareVersion_ = 0;
    bool inConversion_ = false;
    double conversionSeconds_ = 0.0;
    double lastPublish_ = 0.0;
    std::optional<int> digitalInputs_;
    bool checksumAgreed_ = false;
    int lastChecksum_ = 0;
    std::string lastCalibration_;
    // The spread of the readings since the page last reset it, and their
    // noise statistics, as the live screen keeps them.
    float maxVolts_ = 0.0f;
    float minVolts_ = 0.0f;
    NoiseStatistics noise_;
};

}  // namespace kvtool
