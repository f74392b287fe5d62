// One client's SCPI session: its error queue, its status registers, its
// trigger, format and data memory, and the program messages it sent that
// wait to run. Messages run on the program's loop, one unit after the other,
// each calling the instrument; a message that waits for an operation to end
// (*OPC?, *WAI while a scan runs) is taken up again on a later pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scpi/scpi_instrument.h"
#include "scpi/scpi_message.h"

namespace kvtool {

inline constexpr std::size_t SCPI_ERROR_QUEUE_LENGTH = 20;
inline constexpr int SCPI_HIGHEST_SAMPLE_COUNT = 50000;
inline constexpr std::size_t SCPI_DATA_MEMORY = 100000;
inline constexpr std::string_view SCPI_VERSION = "1999.0";

// The bits of the standard event status register.
inline constexpr int ESR_OPERATION_COMPLETE = 1 << 0;
inline constexpr int ESR_QUERY_ERROR = 1 << 2;
inline constexpr int ESR_DEVICE_ERROR = 1 << 3;
inline constexpr int ESR_EXECUTION_ERROR = 1 << 4;
inline constexpr int ESR_COMMAND_ERROR = 1 << 5;
inline constexpr int ESR_POWER_ON = 1 << 7;
// The status byte's.
inline constexpr int STB_ERROR_QUEUE = 1 << 2;
inline constexpr int STB_QUESTIONABLE = 1 << 3;
inline constexpr int STB_EVENT_STATUS = 1 << 5;
inline constexpr int STB_SERVICE_REQUEST = 1 << 6;
inline constexpr int STB_OPERATION = 1 << 7;
// Operation: a scan runs; readings wait for their trigger. Questionable: a
// system calibration is due.
inline constexpr int OPERATION_MEASURING = 1 << 4;
inline constexpr int OPERATION_WAITING_FOR_TRIGGER = 1 << 5;
inline constexpr int QUESTIONABLE_CALIBRATION = 1 << 8;

class ScpiSession {
  public:
    explicit ScpiSession(ScpiInstrument& instrument);

    // A program message, its terminator taken off.
    void receive(std::string message);
    // Runs what can run now and appends the response messages, each ended
    // with LF. True while a message waits for an operation to end.
    bool work(std::string& replies);
    bool waiting() const { return !messages_.empty() || current_.has_value(); }

    // A message cut off before its terminator (the client went quiet): a
    // query in it is -420, and it is dropped.
    void unterminated(std::string_view partial);
    // A message longer than the limit, dropped.
    void tooLong(std::size_t limit);
    // Responses the client never read, dropped to take new messages.
    void responsesDropped();

    // A reading the line took, for DATA:POINts? and DATA:REMove?.
    void readingTaken(double volts);

    // For tests and the status byte: the errors waiting, oldest first.
    const std::deque<ScpiError>& errors() const { return errors_; }
    void pushError(int code, std::string detail = {});

    struct Register {
        int condition = 0;
        int event = 0;
        int enable = 0;
    };

  private:
    struct Running {
        ScpiMessage message;
        std::size_t next = 0;
        std::vector<std::string> responses;
        std::vector<ScpiMnemonic> path;
    };
    struct Command;
    struct Call;

    bool runUnit(Running& running, const ScpiUnit& unit);
    void updateConditions();
    int statusByte();
    bool busy();
    void takeReadings(int count);
    std::string values(const std::vector<double>& values) const;
    void resetSession();

    friend struct ScpiCommands;

    ScpiInstrument& instrument_;
    std::deque<std::string> messages_;
    std::optional<Running> current_;
    std::deque<ScpiError> errors_;
    int esr_ = ESR_POWER_ON;
    int ese_ = 0;
    int sre_ = 0;
    Register operation_;
    Register questionable_;
    bool opcArmed_ = false;

    // Readings.
    bool busTrigger_ = false;
    int sampleCount_ = 1;
    bool armed_ = false;
    std::optional<std::vector<double>> fetched_;
    std::deque<double> memory_;
    bool realFormat_ = false;
    bool swapped_ = false;

    // The scan as configured, and whether this session started the run.
    ScanRequest scan_;
    bool scanStarted_ = false;
};

}  // namespace kvtool
