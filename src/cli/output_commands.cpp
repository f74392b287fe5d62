// kvtool36 dac OUTPUT VOLTS and kvtool36 output CODE: one output set after the
// sign-on, with the frames the V and U keys send.
#include <ostream>

#include "cli/subcommand_run.h"
#include "console/number_form.h"
#include "dac/dac_dialog.h"
#include "link/tokens.h"
#include "link/transport.h"
#include "module/dac_table.h"

namespace kvtool {

int runDacCommand(SubcommandRun& run) {
    expectArgumentCount(run, 2, "dac OUTPUT VOLTS");
    SessionState& state = run.session.state;
    // The table (and so the number of outputs) is the one the sign-on programs.
    resetDacTable(state);
    const int output = integerArgument(run.arguments[0], 1, state.dacCount, "OUTPUT");
    const auto volts = static_cast<float>(numberArgument(run.arguments[1], "VOLTS"));
    run.signOn();
    const auto index = static_cast<std::size_t>(output);
    state.dacValues[index] = dacValueForVolts(state, volts);
    sendDacValue(run.session, output);
    run.out << "dac " << output << ": "
            << plainNumberTrimmed(state.dacValues[index] / state.dacScale) << " V (value "
            << plainNumberTrimmed(state.dacValues[index]) << ")\n";
    return 0;
}

int runOutputCommand(SubcommandRun& run) {
    expectArgumentCount(run, 1, "output CODE");
    const int code = integerArgument(run.arguments[0], 0, 255, "CODE");
    run.signOn();
    SessionState& state = run.session.state;
    state.outputCode = static_cast<std::int16_t>(code);
    sendFrame(run.session, TOKEN_SET_OUTPUT, state.outputCode);
    run.out << "output: " << code << "\n";
    return 0;
}

}  // namespace kvtool
