// kvtool36 calibrate offset|full-scale|system: the O, F and S keys' calibrations
// after the sign-on.
#include <ostream>

#include "cli/subcommand_run.h"
#include "settings/calibration.h"

namespace kvtool {

int runCalibrateCommand(SubcommandRun& run) {
    expectArgumentCount(run, 1, "calibrate offset|full-scale|system");
    const std::string& kind = run.arguments[0];
    if (kind != "offset" && kind != "full-scale" && kind != "system") {
        throw UsageError{"calibrate offset, full-scale or system, not '" + kind + "'"};
    }
    run.signOn();
    SessionState& state = run.session.state;
    if (kind == "system") {
        systemCalibration(run.session);
        run.out << "system calibration: done\n";
        return 0;
    }
    state.keyText = std::string(kind == "offset" ? "O" : "F");
    calibrate(run.session);
    run.out << kind << " calibration: done on channel " << state.channel << ", external code "
            << state.extCode << "\n";
    return 0;
}

}  // namespace kvtool
