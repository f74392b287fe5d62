// The reader of KVTOOL36.CFG on any text: it never crashes, and whatever it
// accepts, the program writes back as a file that reads again. The file holds
// doubles to 16 digits and singles to 7, so a value may move by its last digit
// on the first way back; after that the text stays as it is. A text it
// refuses is refused with the line and field at fault.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config_text.h"
#include "core/derived_settings.h"
#include "core/session_state.h"
#include "fuzz_console.h"

using kvtool::fuzz::require;

namespace {

bool closeTo(double value, double expected, double relative) {
    return std::fabs(value - expected) <= relative * std::fabs(expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kvtool::SessionState state;
    kvtool::initialiseSessionState(state);
    kvtool::ConfigReadFailure failure;
    if (!kvtool::readConfiguration(text, state, &failure)) {
        // A failure always says where: a line of the five, a field on it.
        require(failure.line >= 1 && failure.line <= 5 && failure.field >= 0 &&
                !failure.problem.empty());
        require(!kvtool::describeReadFailure(failure).empty());
        kvtool::applyDerivedSettings(state);  // what a start after a failed read does
        return 0;
    }
    kvtool::applyDerivedSettings(state);
    const std::string written = kvtool::formatConfiguration(state);
    kvtool::SessionState again;
    kvtool::initialiseSessionState(again);
    require(kvtool::readConfiguration(written, again));
    kvtool::applyDerivedSettings(again);
    const std::string rewritten = kvtool::formatConfiguration(again);
    if (rewritten == written) return 0;

    require(closeTo(again.scanInterval, state.scanInterval, 1e-15));
    require(closeTo(again.sampleRate, state.sampleRate, 1e-6));
    kvtool::SessionState third;
    kvtool::initialiseSessionState(third);
    require(kvtool::readConfiguration(rewritten, third));
    kvtool::applyDerivedSettings(third);
    require(kvtool::formatConfiguration(third) == rewritten);
    return 0;
}
