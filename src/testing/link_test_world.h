// Test-only fixture for the link's unit tests: a serial port whose incoming
// bytes, failures and opens are scripted, in virtual time, with a console
// and a Session around it. Include only from tests.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/screen_session.h"
#include "link/serial_port.h"
#include "live/screen_events.h"
#include "testing/virtual_clock.h"
#include "testing/virtual_console.h"

namespace kvtool::testing {

struct SentByte {
    std::uint8_t byte = 0;
    int baud = 0;
    double time = 0.0;
};

struct OpenRecord {
    std::string device;
    int baud = 0;
    int bufferSize = 0;
};

class ScriptedPort : public SerialPort, public VirtualEventSource {
  public:
    explicit ScriptedPort(VirtualClock& clock) : clock_(clock) { clock_.addSource(this); }
    ~ScriptedPort() override { clock_.removeSource(this); }
    ScriptedPort(const ScriptedPort&) = delete;
    ScriptedPort& operator=(const ScriptedPort&) = delete;

    // Script: bytes that arrive after `delay` seconds from now; what the far
    // end answers to each byte sent; opens that fail; the device vanishing.
    void arrive(std::vector<std::uint8_t> bytes, double delay = 0.0) {
        for (std::uint8_t byte : bytes) pending_.push_back({clock_.now() + delay, byte});
    }
    std::function<void(std::uint8_t)> onSent;
    void failNextOpens(int count, std::string detail = "No such file or directory",
                       PortFailureKind kind = PortFailureKind::OpenFailed) {
        failingOpens_ = count;
        openFailureDetail_ = std::move(detail);
        openFailureKind_ = kind;
    }
    void vanish() const {
        open_ = false;
        buffer_.clear();
        failure_ = PortFailure{PortFailureKind::DeviceGone, device_, "device disconnected"};
    }
    void vanishAfter(double delay) { vanishAt_ = clock_.now() + delay; }
    void recordFailure(PortFailureKind kind, std::string detail) const {
        if (!failure_) failure_ = PortFailure{kind, device_, std::move(detail)};
    }

    // Records.
    std::vector<SentByte> sent;
    std::vector<OpenRecord> opens;
    std::vector<std::uint8_t> sentBytes() const {
        std::vector<std::uint8_t> bytes;
        for (const SentByte& s : sent) bytes.push_back(s.byte);
        return bytes;
    }
    int baud() const { return open_ ? baud_ : 0; }

    // SerialPort
    bool open(const std::string& device, int baud, int bufferSize) override {
        opens.push_back({device, baud, bufferSize});
        device_ = device;
        buffer_.clear();
        failure_.reset();
        if (failingOpens_ > 0) {
            --failingOpens_;
            open_ = false;
            failure_ = PortFailure{openFailureKind_, device, openFailureDetail_};
            return false;
        }
        open_ = true;
        baud_ = baud;
        capacity_ = static_cast<std::size_t>(bufferSize);
        return true;
    }
    void close() override {
        open_ = false;
        buffer_.clear();
    }
    bool isOpen() const override {
        sync();
        return open_;
    }
    bool sendByte(std::uint8_t byte) override {
        if (!open_) {
            recordFailure(PortFailureKind::WriteFailed, "port is not open");
            return false;
        }
        sent.push_back({byte, baud_, clock_.now()});
        if (onSent) onSent(byte);
        return true;
    }
    std::int32_t bytesWaiting() override {
        sync();
        return static_cast<std::int32_t>(buffer_.size());
    }
    std::optional<std::uint8_t> takeByte() override {
        sync();
        if (buffer_.empty()) return std::nullopt;
        const std::uint8_t byte = buffer_.front();
        buffer_.pop_front();
        return byte;
    }
    std::optional<PortFailure> takeFailure() override {
        sync();
        std::optional<PortFailure> failure = std::move(failure_);
        failure_.reset();
        return failure;
    }

    // VirtualEventSource
    bool bringsBytes() const override { return true; }
    std::optional<double> nextEventAfter(double now) const override {
        std::optional<double> next;
        for (const Arrival& a : pending_) {
            if (a.time > now) {
                next = a.time;
                break;
            }
        }
        if (vanishAt_ && *vanishAt_ > now && (!next || *vanishAt_ < *next)) next = vanishAt_;
        return next;
    }

  private:
    struct Arrival {
        double time;
        std::uint8_t byte;
    };

    // Bytes that have arrived land in the buffer (only while the port is
    // open, and only as many as it holds).
    void sync() const {
        if (vanishAt_ && *vanishAt_ <= clock_.now()) {
            vanishAt_.reset();
            vanish();
        }
        while (!pending_.empty() && pending_.front().time <= clock_.now()) {
            const std::uint8_t byte = pending_.front().byte;
            pending_.pop_front();
            if (!open_) continue;
            if (buffer_.size() < capacity_) {
                buffer_.push_back(byte);
            } else {
                recordFailure(PortFailureKind::BytesLost, "receive buffer full");
            }
        }
    }

    VirtualClock& clock_;
    // Mutable: the clock may look at the port at any time, and arrivals are
    // brought up to date lazily.
    mutable std::deque<Arrival> pending_;
    mutable std::deque<std::uint8_t> buffer_;
    mutable std::optional<PortFailure> failure_;
    mutable std::optional<double> vanishAt_;
    mutable bool open_ = false;
    std::string device_;
    std::string openFailureDetail_;
    PortFailureKind openFailureKind_ = PortFailureKind::OpenFailed;
    int baud_ = 0;
    std::size_t capacity_ = 0;
    int failingOpens_ = 0;
};

// Clock, scripted keyboard, console and scripted port around one Session at
// 9600 baud on COM1: with a 512-byte buffer, the port open at 9600.
struct LinkTestWorld {
    LinkTestWorld()
        : device(clock), console(device), port(clock), session{SessionState{}, console, port, {}} {
        screenEvents.attach(session);
        initialiseSessionState(session.state);
        session.state.portName = "COM1:";
        session.state.inputBufferSize = 512;
        session.state.timeoutSeconds = 2.0f;
        port.open(session.devices.deviceFor("COM1:"), 9600, 512);
        port.opens.clear();
    }

    SessionState& state() { return session.state; }
    ScreenState& screenState() { return session.screen; }
    const Screen& screen() const { return console.screen(); }

    VirtualClock clock;
    VirtualConsoleDevice device;
    Console console;
    ScriptedPort port;
    ScreenEvents screenEvents;
    Session session;
};

}  // namespace kvtool::testing
