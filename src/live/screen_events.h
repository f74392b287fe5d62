// The screens' side of the module's exchanges: each step drawn where the
// operator has always seen it (the sign-on line, the spinner that a key
// cancels, the reset texts, the calibration names on the status line).
#pragma once

#include "core/module_events.h"

namespace kvtool {

struct Session;

class ScreenEvents final : public ModuleEvents {
  public:
    // The screens' session hears its exchanges here, drawn on its console.
    void attach(Session& session);

    void signingOn() override;
    void moduleAnswered() override;
    void modeRegistersWrong() override;
    void lineCheck() override;
    bool cancelRequested() override;
    bool namesRepliesLargerThanTheBuffer() override { return false; }
    void replyIncomplete(std::int32_t received, std::int16_t expected) override;
    void resetting() override;
    void clearingBuffer() override;
    void calibrating(bool offset) override;
    void filterSettling() override;
    void checksumMismatch(int moduleChecksum, int hostChecksum) override;

  private:
    Session* session_ = nullptr;
};

}  // namespace kvtool
