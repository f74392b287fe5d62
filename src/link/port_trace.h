// A trace of the line: a SerialPort that stands in front of another and
// writes a line for every byte sent or taken, every open, close and speed
// change and every port failure, each with the time since the trace began in
// microseconds. Every line is flushed as it is written, so the trace of an
// exchange that fails is complete. Received bytes are written when the
// program takes them; bytes a reopen discards are not seen.
//
//   # kvtool36 line trace: microseconds since start, event, details
//       200000  sent   300 baud    0 0x00  TOKEN_RESET
//       400512  recv   300 baud    3 0x03
//       900113  speed  /dev/ttyUSB0 300 -> 9600 baud, buffer 512
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "link/serial_port.h"

namespace kvtool {

class PortTrace final : public ForwardingPort {
  public:
    // Seconds on a clock that never goes back (the real steady clock, or
    // the tests' virtual clock); the trace's times count from its first
    // reading.
    using Clock = std::function<double()>;

    // `inner` and `out` must outlive the trace.
    PortTrace(SerialPort& inner, std::ostream& out, Clock clock);

    bool open(const std::string& device, int baud, int bufferSize) override;
    void close() override;
    bool sendByte(std::uint8_t byte) override;
    std::size_t sendBytes(std::span<const std::uint8_t> bytes) override;
    std::optional<std::uint8_t> takeByte() override;
    std::optional<PortFailure> takeFailure() override;
    void nameNextByte(std::string_view name) override { nextName_ = name; }

    // True once a line could not be written (a full disk): the trace is
    // incomplete from there on.
    bool writeFailed() const { return writeFailed_; }

  private:
    void line(const std::string& event, const std::string& details);
    std::string byteDetails(std::uint8_t byte, std::string_view name) const;
    // Writes the inner port's pending failure and keeps it for the program,
    // which must still see it.
    void noteInnerFailure();

    std::ostream& out_;
    Clock clock_;
    double start_;
    std::string device_;
    int baud_ = 0;
    std::string nextName_;
    std::optional<PortFailure> held_;
    bool writeFailed_ = false;
};

// The failure's kind as a trace writes it ("open failed", "no such device").
std::string_view portFailureKindName(PortFailureKind kind);

}  // namespace kvtool
