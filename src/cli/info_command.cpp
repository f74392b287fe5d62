// kvtool36 info: the versions, the digital inputs, whether the checksums
// agree, and the settings in force, as "name: value" lines.
#include <ostream>

#include "cli/subcommand_run.h"
#include "core/exchange_failure.h"
#include "core/session_state.h"
#include "module/setting_frames.h"
#include "numbers/number_form.h"

namespace kvtool {

namespace {

void printSettings(std::ostream& out, const Session& session) {
    const SessionState& state = session.state;
    out << "port: " << state.portName << " " << session.devices.deviceFor(state.portName) << "\n"
        << "baud: " << baudRateOf(state) << "\n"
        << "input buffer: " << state.inputBufferSize << " bytes\n"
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
        << "time-out: " << plainNumberTrimmed(state.timeoutSeconds) << " s\n";
}

}  // namespace

int runInfoCommand(SubcommandRun& run) {
    expectArgumentCount(run, 0, "info");
    run.signOn();
    SessionState& state = run.session.state;
    std::ostream& out = run.out;
    out << "kvtool36 version: " << KV_VERSION << "\n"
        << "firmware version: " << plainNumberTrimmed(state.firmwareVersion) << "\n";
    out << "digital inputs: " << queryDigitalInputs(run.session) << "\n";
    try {
        verifyChecksum(run.session);
    } catch (const ExchangeFailure&) {
        // A mismatch is the failure " Checksum error"; the line says so first.
        if (state.ErrorText == " Checksum error") out << "checksum agreement: no\n";
        throw;
    }
    out << "checksum agreement: yes\n";
    printSettings(out, run.session);
    return 0;
}

}  // namespace kvtool
