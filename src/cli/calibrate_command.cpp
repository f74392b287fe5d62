// kvtool36 calibrate offset|full-scale|system: the O, F and S keys'
// calibrations after the sign-on, each run written as a row.
#include <ostream>

#include "cli/row_output.h"
#include "cli/subcommand_run.h"
#include "module/module.h"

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
    RowOutput rows(run, format);
    Module module = run.module();
    run.signOn(module);
    module.calibrate(kind == "system"   ? CalibrationKind::System
                     : kind == "offset" ? CalibrationKind::Offset
                                        : CalibrationKind::FullScale);
    return SUBCOMMAND_DONE;
}

}  // namespace kvtool
