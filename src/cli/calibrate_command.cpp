// kvtool36 calibrate offset|full-scale|system: the O, F and S keys'
// calibrations after the sign-on, each run written as a row.
#include <ostream>

#include "cli/row_output.h"
#include "cli/subcommand_run.h"
#include "module/calibration.h"

namespace kvtool {

int runCalibrateCommand(SubcommandRun& run) {
    std::string kind;
    RowFormat format = RowFormat::Csv;
    for (std::size_t index = 0; index < run.arguments.size(); ++index) {
        if (takeFormatOption(run.arguments, index, format)) continue;
        if (!kind.empty()) throw UsageError{"unknown argument '" + run.arguments[index] + "'"};
        kind = run.arguments[index];
    }
    if (kind != "offset" && kind != "full-scale" && kind != "system") {
        throw UsageError{"calibrate offset, full-scale or system, not '" + kind + "'"};
    }
    Session& session = run.session;
    RowOutput rows(run, format);
    run.signOn();
    if (kind == "system") {
        systemCalibration(session);
    } else {
        session.state.keyText = std::string(kind == "offset" ? "O" : "F");
        calibrate(session);
    }
    return SUBCOMMAND_DONE;
}

}  // namespace kvtool
