// The line clock of a console device, for a front end that draws nothing:
// the device's time and its idle hook, and no screen to mirror. Two module
// handles on one device each take one and present nothing to it.
#pragma once

#include "console/console_device.h"
#include "loop/line_clock.h"

namespace kvtool {

class DeviceClock final : public LineClock {
  public:
    explicit DeviceClock(ConsoleDevice& device) : device_(&device) {}

    ClockReading readClock() override { return device_->readClock(); }
    void idle(double maxSeconds) override { device_->idle(maxSeconds); }
    void idleHoldingOffBytes(double maxSeconds, double holdOffSeconds) override {
        device_->idleHoldingOffBytes(maxSeconds, holdOffSeconds);
    }
    EventLoop* eventLoop() override { return device_->eventLoop(); }

  private:
    ConsoleDevice* device_;
};

}  // namespace kvtool
