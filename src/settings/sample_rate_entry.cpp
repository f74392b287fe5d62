#include "settings/sample_rate_entry.h"

#include "console/console.h"
#include "core/rate_arithmetic.h"

namespace kvtool {

float enterSampleRate(Session& session) {
    Console& console = session.console;
    for (;;) {
        console.clearStatusLine();
        console.moveTo(SCREEN_ROWS, 1);
        console.writeFormatted("            Enter sample rate between ## and ", MIN_SAMPLE_RATE);
        console.writeFormatted("#### Hz ", MAX_SAMPLE_RATE);
        const auto rate = static_cast<float>(console.inputNumber("", NumberKind::Single, false));
        console.clearStatusLine();
        if (rate >= MIN_SAMPLE_RATE && rate <= MAX_SAMPLE_RATE) return rate;
    }
}

}  // namespace kvtool
