// The dashboard's loop: the one owner of the module while `serve` runs. It
// signs the handle on, takes one reading after another into the readings
// ring, and between readings applies what the browsers asked for through the
// request queue, one request after the other, each answered with the
// module's state after it; a scan runs as a ScanRun stepped by the same
// loop. A failure on the line shows as "module lost" and the module is
// signed on again every second until it answers.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/module_events.h"
#include "core/session_state.h"
#include "module/module.h"
#include "module/scan_run.h"
#include "web/dashboard_actions.h"

namespace kvtool {

class DataLog;
class DashboardLoop;
class LineClock;
class ReadingRing;
class RequestQueue;
class ScanRecords;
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

class DashboardLoop {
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

  private:
    void connect();
    void lose(const ExchangeFailure& failure);
    void takeReading();
    void serveRequests();
    // One action through the handle; a value that only the module's state
    // can refuse (a DAC it does not have) comes back as text.
    std::string apply(const DashboardAction& action);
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
    std::string lastCalibration_;
    // The spread of the readings since the page last reset it, and their
    // noise statistics, as the live screen keeps them.
    float maxVolts_ = 0.0f;
    float minVolts_ = 0.0f;
    SessionState noise_;
};

}  // namespace kvtool
