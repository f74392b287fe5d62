// serve's SCPI instrument: each call becomes what the page's request would
// be, applied by serve's loop on the line in its turn, so both front ends
// send the same frames with the same limits; readings are taken by the loop
// and land in the dashboard's ring too.
#pragma once

#include <vector>

#include "core/session_state.h"
#include "scpi/scpi_instrument.h"
#include "web/dashboard_actions.h"

namespace kvtool {

// What serve's loop offers the instrument.
class ServeLine {
  public:
    virtual ~ServeLine() = default;
    // Applies the action as a request of the page; throws ValueRefused,
    // InstrumentBusy or ExchangeFailure.
    virtual void applyAction(const DashboardAction& action) = 0;
    // One conversion now, its volts.
    virtual double readVolts() = 0;
    virtual const SessionState& state() const = 0;
    virtual bool signedOn() const = 0;
    virtual ScanState scanState() const = 0;
    virtual std::vector<ScanValue> scanValues(std::size_t from) const = 0;
};

class ServeInstrument final : public ScpiInstrument {
  public:
    // The settings in force now are those *RST brings back.
    explicit ServeInstrument(ServeLine& line);

    InstrumentIdentity identity() override;
    InstrumentSettings settings() override;
    void setChannel(int channel) override;
    void setExtCode(int extCode) override;
    void setGain(int gain) override;
    void setWordLength(int bits) override;
    void setBipolar(bool bipolar) override;
    void setStandby(bool standby) override;
    void setSampleRate(double hertz) override;
    void setAveraging(int factor) override;
    void setFilter(int filterIndex) override;
    void setOutput(int code) override;
    void setDac(int output, double volts) override;
    void reset() override;
    int readInputs() override;
    int compareChecksum() override;
    void calibrate(CalibrationKind kind) override;
    void sleep() override;
    void wake() override;
    double measure() override;
    void startScan(const ScanRequest& request) override;
    void stopScan() override;
    ScanState scanState() override;
    std::vector<ScanValue> scanValues(std::size_t from) override;

  private:
    ServeLine& line_;
    SettingsChange start_;
};

}  // namespace kvtool
