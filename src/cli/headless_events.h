// What a subcommand tells standard error while the module's exchanges run: a
// sign-on that takes long says what it is waiting for, once.
#pragma once

#include <iosfwd>

#include "core/module_events.h"

namespace kvtool {

class HeadlessEvents final : public ModuleEvents {
  public:
    explicit HeadlessEvents(std::ostream& err) : err_(err) {}

    void wakeAttempt(const WakeAttempt& attempt) override;
    void moduleAnswered() override;

  private:
    std::ostream& err_;
    bool waitingTold_ = false;
};

}  // namespace kvtool
