// kvtool36 dac OUTPUT VOLTS and kvtool36 output CODE: one output set after the
// sign-on, with the frames the V and U keys send.
#include <algorithm>
#include <ostream>

#include "cli/subcommand_run.h"
#include "module/module.h"
#include "module/setting_frames.h"

namespace kvtool {

int runDacCommand(SubcommandRun& run) {
    std::vector<std::string> values;
    bool clamp = false;
    for (const std::string& argument : run.arguments) {
        if (argument == "--clamp") {
            clamp = true;
        } else {
            values.push_back(argument);
        }
    }
    if (values.size() != 2) throw UsageError{"usage: kvtool36 dac OUTPUT VOLTS [--clamp]"};
    Module module = run.module();
    // The table (and so the number of outputs) is the one the sign-on programs.
    const int output = integerArgument(values[0], 1, module.dacCount(), "OUTPUT");
    const auto volts = static_cast<float>(numberArgument(values[1], "VOLTS"));
    const DacVoltsRange range = module.dacRange();
    if (!clamp && (volts < range.lowest || volts > range.highest)) {
        throw SettingRefused{{"VOLTS must be from " + scriptNumber(range.lowest) + " to " +
                              scriptNumber(range.highest) + " V, not " + values[1] +
                              " (--clamp holds it to the nearest limit)"}};
    }
    run.signOn(module);
    const DacSet set = module.setDac(output, std::clamp(volts, range.lowest, range.highest));
    run.out << "dac " << output << ": " << scriptNumber(set.volts) << " V (value "
            << scriptNumber(set.value) << ")\n";
    return SUBCOMMAND_DONE;
}

int runOutputCommand(SubcommandRun& run) {
    expectArgumentCount(run, 1, "output CODE");
    const int code = integerArgument(run.arguments[0], 0, HIGHEST_OUTPUT_CODE, "CODE");
    Module module = run.module();
    run.signOn(module);
    module.setOutput(code);
    run.out << "output: " << code << "\n";
    return SUBCOMMAND_DONE;
}

}  // namespace kvtool
