// How long the scan data table takes to read a full receive buffer: 32,767
// bytes of normal-scan records (96 data points, 24-bit words, 290 bytes a
// scan) waiting in the termios binding's receive buffer behind a
// pseudo-terminal, as a long scan leaves them. Times the way from the start
// of the retrieval to the first table screen (the keyboard read that shows
// it), and the walk through every scan to the end checks with a key always
// waiting. Prints figures; asserts nothing.
//
//     build/bench/scan_table_bench
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console/console.h"
#include "core/derived_settings.h"
#include "link/posix_serial.h"
#include "link/transport.h"
#include "live/screen_events.h"
#include "scan/scan_configuration.h"
#include "scan/scan_table.h"
#include "testing/real_time_link_world.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int BUFFER_BYTES = 32767;
constexpr int ROUNDS = 20;
constexpr std::uint8_t SCAN_RECORD_START = 240;
constexpr std::uint8_t SCAN_RECORD_END = 15;

// The real-time console of the link tests, with an operator who presses
// `key` as soon as the program shows a screen and waits for a key (nothing is
// typed ahead), noting when the first such screen is shown.
class TableConsoleDevice : public kvtool::testing::RealTimeConsoleDevice {
  public:
    TableConsoleDevice(int wakeDescriptor, std::string key)
        : RealTimeConsoleDevice(wakeDescriptor, 10.0 * 3600.0), key_(std::move(key)) {}

    std::string takeKey() override { return std::exchange(keyPressed_, false) ? key_ : ""; }
    void present(const kvtool::Screen&, bool now) override {
        if (!now) return;
        if (!firstScreen_) firstScreen_ = SteadyClock::now();
        keyPressed_ = true;
    }
    std::optional<SteadyClock::time_point> firstScreen() const { return firstScreen_; }

  private:
    std::string key_;
    bool keyPressed_ = false;
    std::optional<SteadyClock::time_point> firstScreen_;
};

std::vector<std::uint8_t> fullBufferOfRecords(int pointsPerScan) {
    std::vector<std::uint8_t> bytes;
    std::uint32_t count = 0x123456;
    while (static_cast<int>(bytes.size()) < BUFFER_BYTES) {
        bytes.push_back(SCAN_RECORD_START);
        for (int point = 0; point < pointsPerScan; ++point, count += 977) {
            bytes.push_back(static_cast<std::uint8_t>(count));
            bytes.push_back(static_cast<std::uint8_t>(count >> 8));
            bytes.push_back(static_cast<std::uint8_t>(count >> 16));
        }
        bytes.push_back(SCAN_RECORD_END);
    }
    bytes.resize(BUFFER_BYTES);
    return bytes;
}

struct Timing {
    double toFirstScreen = 0.0;  // seconds
    double total = 0.0;
    int scansShown = 0;
};

// One retrieval of a full buffer; `key` answers every keyboard read.
std::optional<Timing> retrieveFullBuffer(int master, const std::string& key) {
    kvtool::PosixSerialPort port;
    TableConsoleDevice device(port.wakeDescriptor(), key);
    kvtool::Console console(device);
    kvtool::ScreenEvents screenEvents;
    kvtool::Session session{kvtool::SessionState{}, console, port, {}};
    session.events = &screenEvents;
    kvtool::SessionState& state = session.state;
    kvtool::initialiseSessionState(state);
    state.portName = "COM1:";
    session.devices.com1 = ::ptsname(master);
    state.inputBufferSize = BUFFER_BYTES;
    state.sampleRate = 10.0f;
    state.averagingFactor = 1.0f;
    state.wordLengthFlag = kvtool::WORD_LENGTH_24_FLAG;
    kvtool::applyDerivedSettings(state);
    state.scanType = 1;
    state.channelCodes = {15, 15, 15, 15, 15, 15};
    kvtool::deriveChannelPoints(state);
    kvtool::openPortAtBaud(session);

    // The records come in while the port counts, as the scan monitor counts
    // them: a pseudo-terminal holds only some 20 KB that nobody takes.
    const std::vector<std::uint8_t> records = fullBufferOfRecords(state.pointsPerScan);
    for (std::size_t written = 0; written < records.size();) {
        const ssize_t n = ::write(master, records.data() + written, records.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN) {
            std::perror("write to the pseudo-terminal");
            return std::nullopt;
        }
        port.bytesWaiting();
        if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
    while (port.bytesWaiting() < BUFFER_BYTES && SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (port.bytesWaiting() != BUFFER_BYTES) {
        std::fprintf(stderr, "the receive buffer holds %d bytes, not %d\n", port.bytesWaiting(),
                     BUFFER_BYTES);
        return std::nullopt;
    }
    const int recordBytes = 3 * state.pointsPerScan + 2;
    state.scansCompleted = static_cast<float>(BUFFER_BYTES) / static_cast<float>(recordBytes);

    const auto start = SteadyClock::now();
    kvtool::retrieveScanData(session);
    const auto end = SteadyClock::now();
    Timing timing;
    timing.toFirstScreen =
        std::chrono::duration<double>(device.firstScreen().value_or(end) - start).count();
    timing.total = std::chrono::duration<double>(end - start).count();
    timing.scansShown = static_cast<int>(session.screen.scanNumber) - 1;
    port.close();
    return timing;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::perror("pseudo-terminal");
        return 1;
    }
    std::printf(
        "full receive buffer: %d bytes of 290-byte scan records (96 data points, "
        "24-bit words), termios binding behind a pseudo-terminal, %d rounds\n",
        BUFFER_BYTES, ROUNDS);
    std::vector<double> firstScreen;
    std::vector<double> everyScan;
    int scansShown = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        // Esc at the first screen: the retrieval ends there.
        const std::optional<Timing> first = retrieveFullBuffer(master, "\x1b");
        // A key always waiting: every scan, then the end checks.
        const std::optional<Timing> all = retrieveFullBuffer(master, " ");
        if (!first || !all) return 1;
        firstScreen.push_back(first->toFirstScreen);
        everyScan.push_back(all->total);
        scansShown = all->scansShown;
    }
    std::printf(
        "start of the retrieval to the first table screen: median %.3f ms, worst %.3f ms "
        "(goal: well under 10 ms)\n",
        1e3 * median(firstScreen), 1e3 * *std::max_element(firstScreen.begin(), firstScreen.end()));
    std::printf("every one of the %d scans and the end checks: median %.3f ms, worst %.3f ms\n",
                scansShown, 1e3 * median(everyScan),
                1e3 * *std::max_element(everyScan.begin(), everyScan.end()));
    ::close(master);
    return 0;
}
