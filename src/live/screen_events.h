// The screens' side of the module's exchanges: each step drawn where the
// operator has always seen it (the sign-on line, the spinner that a key
// cancels, the reset texts, the calibration names on the status line).
#pragma once

#include "core/module_events.h"

namespace kvtool {

class ScreenEvents final : public ModuleEvents {
  public:
    void signingOn(Session& session) override;
    void moduleAnswered(Session& session) override;
    void modeRegistersWrong(Session& session) override;
    void lineCheck(Session& session) override;
    bool cancelRequested(Session& session) override;
    bool namesRepliesLargerThanTheBuffer() override { return false; }
    void replyIncomplete(Session& session, std::int32_t received, std::int16_t expected) override;
    void resetting(Session& session) override;
    void clearingBuffer(Session& session) override;
    void calibrating(Session& session, bool offset) override;
    void filterSettling(Session& session) override;
    void checksumMismatch(Session& session, int moduleChecksum, int hostChecksum) override;
};

}  // namespace kvtool
