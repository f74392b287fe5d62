#include "core/settings.h"

namespace kvtool {

Settings settingsOf(const SessionState& state) {
    return {static_cast<const LinkSettings&>(state), static_cast<const ConverterSettings&>(state),
            static_cast<const ScanSettings&>(state), state.spareToken};
}

void putSettings(SessionState& state, const Settings& settings) {
    static_cast<LinkSettings&>(state) = settings.line;
    static_cast<ConverterSettings&>(state) = settings.converter;
    static_cast<ScanSettings&>(state) = settings.scan;
    state.spareToken = settings.spareToken;
}

}  // namespace kvtool
