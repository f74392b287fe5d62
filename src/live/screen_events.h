// The screens' side of the module's exchanges: each step drawn where the
// operator has always seen it (the sign-on line, the spinner that a key
// cancels, the reset texts, the calibration names on the status line).
#pragma once

#include "core/module_events.h"

namespace kvtool {

class ScreenEvents final : public ModuleEvents {
  public:
    void signingOn(LineSession& session) override;
    void moduleAnswered(LineSession& session) override;
    void modeRegistersWrong(LineSession& session) override;
    void lineCheck(LineSession& session) override;
    bool cancelRequested(LineSession& session) override;
    bool namesRepliesLargerThanTheBuffer() override { return false; }
    void replyIncomplete(LineSession& session, std::int32_t received,
                         std::int16_t expected) override;
    void resetting(LineSession& session) override;
    void clearingBuffer(LineSession& session) override;
    void calibrating(LineSession& session, bool offset) override;
    void filterSettling(LineSession& session) override;
    void checksumMismatch(LineSession& session, int moduleChecksum, int hostChecksum) override;
};

}  // namespace kvtool
