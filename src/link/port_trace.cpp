/*
 * Passes each port operation on to the inner port and writes what came of it as timed lines. The
 * trace remembers the device, the speed and a name for the next byte, since these appear in later
 * lines. Failures need care: reading one takes it from the inner port, so it is written, held here
 * and handed out when the program asks. The inner port is called before the line is written, so
 * the line can tell the result.
 */
#include "link/port_trace.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <utility>

namespace kvtool {

// The switch has no default, so a compiler that checks enum switches can point out a kind without
// a name. The return after it catches values outside the enum.
std::string_view portFailureKindName(PortFailureKind kind) {
    switch (kind) {
        case PortFailureKind::OpenFailed:
            return "open failed";
        case PortFailureKind::NoDevice:
            return "no such device";
        case PortFailureKind::NoAccess:
            return "no access";
        case PortFailureKind::Busy:
            return "busy";
        case PortFailureKind::NotASerialLine:
            return "not a serial line";
        case PortFailureKind::LineError:
            return "line error";
        case PortFailureKind::BytesLost:
            return "bytes lost";
        case PortFailureKind::DeviceGone:
            return "device gone";
        case PortFailureKind::WriteFailed:
            return "write failed";
    }
    return "failure";
}

// start_ reads the member clock_, as the parameter has been moved from by then; this needs clock_
// declared before start_.
PortTrace::PortTrace(SerialPort& inner, std::ostream& out, Clock clock)
    : ForwardingPort(inner), out_(out), clock_(std::move(clock)), start_(clock_()) {
    out_ << "# kvtool36 line trace: microseconds since start, event, details\n";
    out_.flush();
    if (!out_) writeFailed_ = true;
}

void PortTrace::line(const std::string& event, const std::string& details) {
    const auto micros = static_cast<long long>(std::llround((clock_() - start_) * 1e6));
    // Room for the widest case: a 64-bit number of 20 characters, two spaces, a six-letter event
    // and a space make 29, plus the terminator.
    char head[32];
    std::snprintf(head, sizeof head, "%12lld  %-6s ", micros, event.c_str());
    out_ << head << details << '\n';
    out_.flush();
    if (!out_) writeFailed_ = true;
}

std::string PortTrace::byteDetails(std::uint8_t byte, std::string_view name) const {
    // A byte sent while the port is closed has no speed.
    const std::string speed = baud_ != 0 ? std::to_string(baud_) : "-";
    // Byte 129 at 9600 baud gives "9600 baud  129 0x81"; the widths keep the columns aligned.
    char text[40];
    std::snprintf(text, sizeof text, "%4s baud  %3u 0x%02X", speed.c_str(),
                  static_cast<unsigned>(byte), static_cast<unsigned>(byte));
    std::string details = text;
    if (!name.empty()) {
        details += "  ";
        details += name;
    }
    return details;
}

// Every failure is written, but only one is held. A line error followed by a lost device hands out
// the lost device; a write failure after that is written and not held.
void PortTrace::noteInnerFailure() {
    std::optional<PortFailure> failure = inner().takeFailure();
    if (!failure) return;
    line("fail", failure->device + ": " + std::string(portFailureKindName(failure->kind)) +
                     (failure->detail.empty() ? "" : ", " + failure->detail));
    // The first failure is the one kept, unless the device has gone since.
    const bool replaces = !held_ || (failure->kind == PortFailureKind::DeviceGone &&
                                     held_->kind != PortFailureKind::DeviceGone);
    if (replaces) held_ = std::move(failure);
}

bool PortTrace::open(const std::string& device, int baud, int bufferSize) {
    // Asked before the inner open, which changes the answer; it decides between the words open,
    // reopen and speed.
    const bool wasOpen = inner().isOpen();
    const int baudBefore = baud_;
    const std::string deviceBefore = device_;
    const bool opened = inner().open(device, baud, bufferSize);
    // An open starts the failure record afresh, as the port's own does.
    held_.reset();
    const std::string buffer = ", buffer " + std::to_string(bufferSize);
    if (wasOpen && deviceBefore == device && baudBefore != baud) {
        line("speed", device + " " + std::to_string(baudBefore) + " -> " + std::to_string(baud) +
                          " baud" + buffer + (opened ? "" : ": failed"));
    } else {
        line(wasOpen ? "reopen" : "open", device + " at " + std::to_string(baud) + " baud" +
                                              buffer + (opened ? "" : ": failed"));
    }
    device_ = device;
    // A failed open leaves no speed, so bytes tried after it are shown with "-".
    baud_ = opened ? baud : 0;
    // Comes after the open's own line, so the trace gives the attempt first and then its cause.
    if (!opened) noteInnerFailure();
    return opened;
}

void PortTrace::close() {
    const bool wasOpen = inner().isOpen();
    inner().close();
    // Closing a port that is already closed still reaches the inner port but writes nothing.
    if (wasOpen) line("close", device_);
    baud_ = 0;
}

bool PortTrace::sendByte(std::uint8_t byte) {
    return sendBytes(std::span(&byte, 1)) == 1;
}

// The name goes with the first byte; a byte that could not be sent ends the
// lines, as it ends what the port tried.
std::size_t PortTrace::sendBytes(std::span<const std::uint8_t> bytes) {
    // Taken before sending, so a name is used up even when the send fails or is empty, and can't
    // stick to a later byte.
    std::string name = std::exchange(nextName_, {});
    const std::size_t sent = inner().sendBytes(bytes);
    // i may equal sent, which adds one line for the byte that failed: with 1 of 3 sent, byte 0 is
    // written as sent, byte 1 as not sent, and byte 2 is left out.
    for (std::size_t i = 0; i < bytes.size() && i <= sent; ++i) {
        const bool went = i < sent;
        line("sent", byteDetails(bytes[i], std::exchange(name, {})) + (went ? "" : "  (not sent)"));
        if (!went) noteInnerFailure();
    }
    return sent;
}

std::optional<std::uint8_t> PortTrace::takeByte() {
    const std::optional<std::uint8_t> byte = inner().takeByte();
    if (byte) line("recv", byteDetails(*byte, {}));
    return byte;
}

std::optional<PortFailure> PortTrace::takeFailure() {
    // Collects what the inner port still holds first, so a failure that no other call has noted is
    // also written before it is handed out.
    noteInnerFailure();
    return std::exchange(held_, std::nullopt);
}

}  // namespace kvtool
