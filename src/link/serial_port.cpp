/*
 * Holds what does not depend on a particular port: a default send built on the virtual sendByte,
 * and the wording and sorting of port failures. The failure texts are chosen by kind, and
 * describePortFailure uses them only when the port gave no detail.
 */
#include "link/serial_port.h"

namespace kvtool {

std::size_t SerialPort::sendBytes(std::span<const std::uint8_t> bytes) {
    // Both the count and the next index: if the third of five bytes fails, the result is 2 and the
    // rest are not tried.
    std::size_t sent = 0;
    while (sent < bytes.size() && sendByte(bytes[sent])) ++sent;
    return sent;
}

std::string_view portFailureKindText(PortFailureKind kind) {
    switch (kind) {
        case PortFailureKind::OpenFailed:
            return "can't open the port";
        case PortFailureKind::NoDevice:
            return "no such device";
        case PortFailureKind::NoAccess:
            return "permission denied";
        case PortFailureKind::Busy:
            return "in use by another program";
        case PortFailureKind::NotASerialLine:
            return "not a serial line";
        case PortFailureKind::LineError:
            return "line error (framing or overrun)";
        case PortFailureKind::BytesLost:
            return "receive buffer full, bytes lost";
        case PortFailureKind::DeviceGone:
            return "device disconnected";
        case PortFailureKind::WriteFailed:
            return "can't send";
    }
    // Every enumerator returns above, so only a value outside them, or a new kind without a case,
    // gets here.
    return "port failure";
}

bool isPermanentOpenFailure(const PortFailure& failure) {
    switch (failure.kind) {
        case PortFailureKind::NoDevice:
        case PortFailureKind::NoAccess:
        case PortFailureKind::Busy:
        case PortFailureKind::NotASerialLine:
            return true;
        // OpenFailed lands here too: an open that failed for no more specific reason is not
        // treated as permanent.
        default:
            return false;
    }
}

std::string describePortFailure(const PortFailure& failure) {
    std::string text = " Serial port failure: ";
    text += failure.device;
    text += ": ";
    if (failure.detail.empty()) {
        text += portFailureKindText(failure.kind);
    } else {
        text += failure.detail;
    }
    return text;
}

}  // namespace kvtool
