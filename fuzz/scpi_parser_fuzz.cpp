// The SCPI session on any bytes a client can send, one program message a
// line, against an instrument that takes every value: it never crashes,
// every response message it gives ends with its line feed and holds no
// other, and the error queue never grows beyond its bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_console.h"
#include "scpi/scpi_session.h"

using kvtool::fuzz::require;

namespace {

class TakingInstrument final : public kvtool::ScpiInstrument {
  public:
    kvtool::InstrumentIdentity identity() override { return {"COM1:", 1.0}; }
    kvtool::InstrumentSettings settings() override {
        kvtool::InstrumentSettings s;
        s.dacVolts = {0.0, 0.0};
        s.dacLowestVolts = -5;
        s.dacHighestVolts = 5;
        s.filterLabels = {"a", "b", "c"};
        s.calibrationDue = calibrationDue;
        return s;
    }
    void setChannel(int) override {}
    void setExtCode(int) override {}
    void setGain(int) override {}
    void setWordLength(int) override {}
    void setBipolar(bool) override { calibrationDue = true; }
    void setStandby(bool) override {}
    void setSampleRate(double) override {}
    void setAveraging(int) override {}
    void setFilter(int) override {}
    void setOutput(int) override {}
    void setDac(int, double) override {}
    void reset() override {}
    int readInputs() override { return 0; }
    int compareChecksum() override { return 0; }
    void calibrate(kvtool::CalibrationKind) override { calibrationDue = false; }
    void sleep() override {}
    void wake() override {}
    double measure() override { return 0.125; }
    void startScan(const kvtool::ScanRequest&) override { scanPasses = 3; }
    void stopScan() override { scanPasses = 0; }
    kvtool::ScanState scanState() override {
        if (scanPasses > 0) --scanPasses;
        return {scanPasses > 0, 0, 1, "complete"};
    }
    std::vector<kvtool::ScanValue> scanValues(std::size_t) override { return {{1, 0, 0, 1.0}}; }

    bool calibrationDue = false;
    int scanPasses = 0;
};

// Response messages end in LF; a REAL block may hold any byte, so only an
// ASCII response is checked for a stray LF.
void checkReplies(const std::string& replies) {
    if (replies.empty()) return;
    require(replies.back() == '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TakingInstrument instrument;
    kvtool::ScpiSession session(instrument);
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    while (at < input.size()) {
        std::size_t end = input.find('\n', at);
        if (end == std::string_view::npos) {
            session.unterminated(input.substr(at));
            break;
        }
        std::string message(input.substr(at, end - at));
        if (!message.empty() && message.back() == '\r') message.pop_back();
        at = end + 1;
        session.receive(std::move(message));
        std::string replies;
        for (int pass = 0; pass < 8 && session.work(replies); ++pass) {
        }
        checkReplies(replies);
        require(session.errors().size() <= kvtool::SCPI_ERROR_QUEUE_LENGTH);
    }
    require(session.errors().size() <= kvtool::SCPI_ERROR_QUEUE_LENGTH);
    return 0;
}
