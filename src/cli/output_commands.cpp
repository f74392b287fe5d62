// kvtool36 dac OUTPUT VOLTS and kvtool36 output CODE: one output set after the
// sign-on, with the frames the V and U keys send.
#include <ostream>

#include "cli/subcommand_run.h"
#include "module/conversion.h"
#include "module/dac_table.h"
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
    SessionState& state = run.session.state;
    // The table (and so the number of outputs) is the one the sign-on programs.
    resetDacTable(state);
    const int output = integerArgument(values[0], 1, state.dacCount, "OUTPUT");
    const auto volts = static_cast<float>(numberArgument(values[1], "VOLTS"));
    const DacVoltsRange range = dacVoltsRange(state);
    if (!clamp && (volts < range.lowest || volts > range.highest)) {
        throw SettingRefused{{"VOLTS must be from " + scriptNumber(range.lowest) + " to " +
                              scriptNumber(range.highest) + " V, not " + values[1] +
                              " (--clamp holds it to the nearest limit)"}};
    }
    run.signOn();
    const auto index = static_cast<std::size_t>(output);
    // What the module is sent: the value's fraction does not reach the line.
    state.dacValues[index] = dacValueSent(dacValueForVolts(state, volts));
    sendDacValue(run.session, output);
    run.out << "dac " << output << ": "
            << scriptNumber(dacVoltsOfValue(state, state.dacValues[index])) << " V (value "
            << scriptNumber(state.dacValues[index]) << ")\n";
    return SUBCOMMAND_DONE;
}

int runOutputCommand(SubcommandRun& run) {
    expectArgumentCount(run, 1, "output CODE");
    const int code = integerArgument(run.arguments[0], 0, HIGHEST_OUTPUT_CODE, "CODE");
    run.signOn();
    SessionState& state = run.session.state;
    state.outputCode = static_cast<std::int16_t>(code);
    sendOutputCode(run.session);
    run.out << "output: " << code << "\n";
    return SUBCOMMAND_DONE;
}

}  // namespace kvtool
