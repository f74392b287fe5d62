// kvtool36 info: the versions, the digital inputs, whether the checksums
// agree, and the settings in force, as "name: value" lines.
#include <ostream>

#include "cli/subcommand_run.h"
#include "core/exchange_failure.h"
#include "core/session_state.h"
#include "module/module.h"
#include "module/setting_frames.h"
#include "numbers/number_form.h"

namespace kvtool {

namespace {

// The settings in force as the screens' record names them (its labels), with
// the line as the sign-on left it.
void printSettings(std::ostream& out, const Module& module, SessionState state) {
    putSettings(state, module.settings());
    const LineInForce line = module.line();
    out << "port: " << line.portName << " " << line.device << "\n"
        << "baud: " << line.baud << "\n"
        << "input buffer: " << line.inputBufferSize << " bytes\n"
        << "channel: " << state.channel << "\n"
        << "external code: " << state.extCode << "\n"
        << "gain: " << state.gain << "\n"
        << "word length: " << state.wordBits << " bits\n"
        << "polarity: " << (state.polarityCode == POLARITY_UNIPOLAR ? "unipolar" : "bipolar")
        << "\n"
        << "sample rate: " << plainNumberTrimmed(state.sampleRate) << " Hz\n"
        << "averaging: " << plainNumberTrimmed(state.averagingFactor) << "\n"
        << "filter: " << plainNumberTrimmed(state.filterIndex) << " (" << filterLabelOf(state)
        << ")\n"
        << "time-out: " << plainNumberTrimmed(line.timeoutSeconds) << " s\n";
}

}  // namespace

int runInfoCommand(SubcommandRun& run) {
    expectArgumentCount(run, 0, "info");
    Module module = run.module();
    const SignOnResult signedOn = run.signOn(module);
    std::ostream& out = run.out;
    out << "kvtool36 version: " << KV_VERSION << "\n"
        << "firmware version: " << plainNumberTrimmed(static_cast<float>(signedOn.firmwareVersion))
        << "\n";
    out << "digital inputs: " << static_cast<int>(module.readInputs()) << "\n";
    try {
        module.compareChecksum();
    } catch (const ExchangeFailure& failure) {
        // A mismatch is the failure " Checksum error"; the line says so first.
        if (failure.message == " Checksum error") out << "checksum agreement: no\n";
        throw;
    }
    out << "checksum agreement: yes\n";
    printSettings(out, module, run.session.state);
    return 0;
}

}  // namespace kvtool
