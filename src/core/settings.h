// What KVTOOL36.CFG holds, as one value: the line, the converter and the
// scan configuration. The screens keep these in their record; a front end
// that has no screen hands them to the module handle whole.
#pragma once

#include <cstdint>

#include "core/session_state.h"

namespace kvtool {

struct Settings {
    LinkSettings line;
    ConverterSettings converter;
    ScanSettings scan;
    std::int16_t spareToken = 0;
};

// The record's stored settings, and the same put back into a record.
Settings settingsOf(const SessionState& state);
void putSettings(SessionState& state, const Settings& settings);

}  // namespace kvtool
