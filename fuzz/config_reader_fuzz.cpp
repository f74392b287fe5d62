// The reader of KVTOOL36.CFG on any text: it never crashes, and whatever it
// accepts, the program writes back as a file that reads again into the same
// text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config_text.h"
#include "core/derived_settings.h"
#include "core/session_state.h"
#include "fuzz_console.h"

using kvtool::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kvtool::SessionState state;
    kvtool::initialiseSessionState(state);
    if (!kvtool::readConfiguration(text, state)) {
        kvtool::applyDerivedSettings(state);  // what a start after a failed read does
        return 0;
    }
    kvtool::applyDerivedSettings(state);
    const std::string written = kvtool::formatConfiguration(state);
    kvtool::SessionState again;
    kvtool::initialiseSessionState(again);
    require(kvtool::readConfiguration(written, again));
    kvtool::applyDerivedSettings(again);
    require(kvtool::formatConfiguration(again) == written);
    return 0;
}
