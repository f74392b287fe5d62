#include "testing/simulated_port.h"

#include <algorithm>
#include <utility>

#include "sim/kv36_emulator.h"
#include "sim/line_garble.h"

namespace kvtool::testing {

// The clock must outlive the port, because the destructor still calls it to take the port off its
// sources.
SimulatedPort::SimulatedPort(VirtualClock& clock, Kv36Emulator& emulator)
    : clock_(clock), emulator_(emulator) {
    clock_.addSource(this);
}

SimulatedPort::~SimulatedPort() {
    clock_.removeSource(this);
}

// The first failure counts, except that a vanished device replaces a lesser
// one: it is the failure the operator must hear about.
void SimulatedPort::recordFailure(PortFailureKind kind, std::string detail) const {
    // A second DeviceGone leaves the first in place. Once takeFailure() has emptied the record,
    // the next failure of whatever kind is kept.
    const bool replaces = !failure_ || (kind == PortFailureKind::DeviceGone &&
                                        failure_->kind != PortFailureKind::DeviceGone);
    if (replaces) failure_ = PortFailure{kind, device_, std::move(detail)};
}

void SimulatedPort::sync() const {
    const double now = clock_.now();
    // Host bytes go in before output is fetched, so an answer they cause that is already due comes
    // out in the same pass. The emulator gets the arrival time, not the current one, so a late
    // sync() does not shift its timing.
    while (!inFlight_.empty() && inFlight_.front().arrival <= now) {
        const InFlight byte = inFlight_.front();
        inFlight_.pop_front();
        emulator_.receive(byte.byte, byte.baud, byte.arrival);
    }
    for (const OutputByte& out : emulator_.takeOutputDueBy(now)) {
        const WireEntry entry{out.due, WireDirection::ModuleToHost, out.byte, out.baud};
        // Output is counted and logged before deliver() decides its fate, so bytes that the host
        // loses still appear as sent.
        ++counts_.sent;
        if (keepWireLog_) wire_.push_back(entry);
        deliver(entry);
    }
    // The gone_ test lets the loss be handled once; unread bytes go with the device.
    if (emulator_.lineGone() && !gone_) {
        gone_ = true;
        open_ = false;
        buffer_.clear();
        recordFailure(PortFailureKind::DeviceGone, "device disconnected");
    }
}

void SimulatedPort::deliver(const WireEntry& entry) const {
    if (!open_) {  // nobody is listening
        ++counts_.lostClosed;
        return;
    }
    std::vector<std::uint8_t> received;
    // At equal speeds the byte arrives unchanged. Otherwise resampling decides which characters
    // the host sees, and one with a framing error is still delivered.
    if (entry.baud == baud_) {
        received.push_back(entry.byte);
    } else {
        ++counts_.resampled;
        for (const ReceivedCharacter& c : resampleByte(entry.byte, entry.baud, baud_)) {
            received.push_back(c.value);
            if (c.framingError && reportLineErrors_) {
                recordFailure(PortFailureKind::LineError, "framing error");
            }
        }
    }
    for (const std::uint8_t byte : received) {
        // A full buffer keeps its old bytes and drops the new one: with a size of 512, the 513th
        // unread byte is lost.
        if (buffer_.size() >= bufferSize_) {
            ++counts_.lostFull;
            recordFailure(PortFailureKind::BytesLost, "receive buffer full, bytes lost");
        } else {
            ++counts_.received;
            buffer_.push_back(byte);
        }
    }
}

bool SimulatedPort::open(const std::string& device, int baud, int bufferSize) {
    sync();
    open_ = false;
    buffer_.clear();
    // What went wrong before belongs to the line as it was: an open starts
    // the record afresh, as the real binding's does.
    failure_.reset();
    device_ = device;
    if (gone_ || failingOpens_ > 0) {
        PortFailureKind kind = PortFailureKind::OpenFailed;
        const bool scripted = failingOpens_ > 0;
        if (scripted) {
            --failingOpens_;
            kind = failingOpenKind_;
        }
        std::string detail = kind == PortFailureKind::NoAccess ? "Permission denied"
                             : kind == PortFailureKind::Busy   ? "in use by another program"
                             : kind == PortFailureKind::NotASerialLine
                                 ? "not a serial line"
                                 : "No such file or directory";
        std::string holder;
        if (scripted) {
            if (!failingOpenDetail_.empty()) detail = failingOpenDetail_;
            holder = failingOpenHolder_;
            if (kind == PortFailureKind::Busy && !holder.empty()) detail += " (" + holder + ")";
        }
        recordFailure(kind, std::move(detail));
        if (failure_) failure_->holder = std::move(holder);
        return false;
    }
    open_ = true;
    baud_ = baud;
    bufferSize_ = static_cast<std::size_t>(std::max(bufferSize, 1));
    ++openCount_;
    return true;
}

void SimulatedPort::close() {
    sync();
    open_ = false;
    buffer_.clear();
}

bool SimulatedPort::sendByte(std::uint8_t byte) {
    sync();
    if (gone_) {
        recordFailure(PortFailureKind::DeviceGone, "device disconnected");
        return false;
    }
    if (!open_) {
        recordFailure(PortFailureKind::WriteFailed, "port not open");
        return false;
    }
    // A byte starts when the line is free, so sends queue without moving the clock. If a byte
    // lasts T, two sent at time 0 arrive at T and 2T.
    const double start = std::max(clock_.now(), hostLineFreeAt_);
    hostLineFreeAt_ = start + byteSeconds(baud_);
    inFlight_.push_back({byte, baud_, hostLineFreeAt_});
    // The log holds the start of a host byte, which may lie ahead of the current time, but the due
    // time of a module byte.
    if (keepWireLog_) wire_.push_back({start, WireDirection::HostToModule, byte, baud_});
    return true;
}

std::int32_t SimulatedPort::bytesWaiting() {
    sync();
    return static_cast<std::int32_t>(buffer_.size());
}

std::optional<std::uint8_t> SimulatedPort::takeByte() {
    sync();
    if (buffer_.empty()) return std::nullopt;
    const std::uint8_t byte = buffer_.front();
    buffer_.pop_front();
    return byte;
}

std::optional<PortFailure> SimulatedPort::takeFailure() {
    sync();
    // Handing the failure over also clears it, so it is reported once.
    return std::exchange(failure_, std::nullopt);
}

std::optional<double> SimulatedPort::nextEventAfter(double now) const {
    sync();
    std::optional<double> next;
    // Arrival times grow along the queue, so its front is the earliest; the emulator's next event
    // wins if it comes sooner.
    if (!inFlight_.empty()) next = inFlight_.front().arrival;
    if (const auto t = emulator_.nextEventTime(); t && (!next || *t < *next)) next = t;
    // A time that is not after `now` is reported as no event, so a returned time always lies
    // ahead.
    if (next && *next <= now) return std::nullopt;
    return next;
}

void SimulatedPort::vanish() {
    // Bytes due up to this moment are still exchanged and logged before the line goes dead.
    sync();
    gone_ = true;
    open_ = false;
    buffer_.clear();
    recordFailure(PortFailureKind::DeviceGone, "device disconnected");
}

// The reference is to the live log, which later calls may extend; its size at a given moment can
// serve as `since` for the filters below.
const std::vector<WireEntry>& SimulatedPort::wireLog() const {
    sync();
    return wire_;
}

namespace {

// `since` counts log entries of both directions, not only the wanted ones, and a value past the
// end gives an empty result. wire.front() is only named inside decltype and never evaluated, so an
// empty log is fine.
template <typename Pick>
auto collect(const std::vector<WireEntry>& wire, std::size_t since, WireDirection direction,
             Pick pick) {
    std::vector<decltype(pick(wire.front()))> values;
    for (std::size_t i = since; i < wire.size(); ++i) {
        if (wire[i].direction == direction) values.push_back(pick(wire[i]));
    }
    return values;
}

}  // namespace

std::vector<std::uint8_t> SimulatedPort::hostBytes(std::size_t since) const {
    return collect(wireLog(), since, WireDirection::HostToModule,
                   [](const WireEntry& e) { return e.byte; });
}

std::vector<int> SimulatedPort::hostSpeeds(std::size_t since) const {
    return collect(wireLog(), since, WireDirection::HostToModule,
                   [](const WireEntry& e) { return e.baud; });
}

std::vector<std::uint8_t> SimulatedPort::moduleBytes(std::size_t since) const {
    return collect(wireLog(), since, WireDirection::ModuleToHost,
                   [](const WireEntry& e) { return e.byte; });
}

}  // namespace kvtool::testing
