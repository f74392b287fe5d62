// serve's SCPI instrument: each call becomes what the page's request would
// be, applied by the dashboard's loop on the line in its turn, so both front
// ends send the same frames with the same limits; readings are taken by the
// loop and land in the dashboard's ring too.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "module/dac_table.h"
#include "module/module.h"
#include "scpi/scpi_instrument.h"
#include "web/dashboard_actions.h"

namespace kvtool {

// The module as the dashboard's loop holds it, as values from its handle.
struct ServeLineState {
    std::string portName;  // "COM1:"
    int firmwareVersion = 0;
    Settings settings;  // in force
    std::vector<DacSet> dacs;
    DacVoltsRange dacRange;
    std::array<std::string, 3> filterLabels;
    bool asleep = false;
    bool calibrationDue = false;
    bool signedOn = false;
    std::optional<int> digitalInputs;  // the last read
    int lastChecksum = 0;              // the program's sum when they last agreed
};

// What the dashboard's loop offers the instrument.
class ServeLine {
  public:
    virtual ~ServeLine() = default;
    // Applies the action as a request of the page; throws ValueRefused,
    // InstrumentBusy or ExchangeFailure.
    virtual void applyAction(const DashboardAction& action) = 0;
    // One conversion now, its volts.
    virtual double readVolts() = 0;
    virtual ServeLineState lineState() const = 0;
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
