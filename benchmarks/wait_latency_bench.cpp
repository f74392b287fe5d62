// How soon a wait sees its last byte, and what a long wait costs the CPU, over
// a real pseudo-terminal with the termios binding behind the transport. The
// console device idles as the terminal does: one ppoll() on the port's
// wake-up descriptor until the wait's end or a byte. Prints figures; asserts
// nothing.
//
//     build/bench/wait_latency_bench
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/error_report.h"
#include "core/exchange_failure.h"
#include "link/transport.h"
#include "testing/real_time_link_world.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int LATENCY_ROUNDS = 1000;
constexpr float LONG_WAIT_SECONDS = 10.0f;

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double threadCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

void writeByte(int fd, std::uint8_t byte) {
    if (::write(fd, &byte, 1) != 1) std::perror("write to the pseudo-terminal");
}

// Three bytes 1 ms apart (the pace of 9600 baud), after a random pause; the
// time of the last one is measured just before it is written.
void measureLatency(kvtool::Session& session, int master) {
    std::atomic<int> round{-1};
    std::vector<SteadyClock::time_point> lastByteAt(LATENCY_ROUNDS);
    std::thread far([&] {
        std::mt19937 random(36);
        std::uniform_int_distribution<int> pauseMicroseconds(200, 3000);
        for (int r = 0; r < LATENCY_ROUNDS; ++r) {
            while (round.load() != r) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(pauseMicroseconds(random)));
            writeByte(master, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            writeByte(master, 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lastByteAt[static_cast<std::size_t>(r)] = SteadyClock::now();
            writeByte(master, 3);
        }
    });
    std::vector<double> latencies;
    session.state.timeoutSeconds = 2.0f;
    for (int r = 0; r < LATENCY_ROUNDS; ++r) {
        session.state.expectedCount = 3;
        round.store(r);
        kvtool::waitForBytes(session);
        const auto returned = SteadyClock::now();
        latencies.push_back(
            std::chrono::duration<double>(returned - lastByteAt[static_cast<std::size_t>(r)])
                .count());
        kvtool::flushInput(session);
    }
    far.join();
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies[latencies.size() / 2];
    const double p99 = latencies[latencies.size() * 99 / 100];
    std::printf(
        "wait return after its last byte (%d waits): median %.3f ms, 99th percentile %.3f ms, "
        "worst %.3f ms\n",
        LATENCY_ROUNDS, median * 1e3, p99 * 1e3, latencies.back() * 1e3);
}

// A wait that gets nothing runs its whole time-out, then ends in the report.
void measureIdleWait(kvtool::Session& session) {
    session.state.expectedCount = 1;
    session.state.timeoutSeconds = LONG_WAIT_SECONDS;
    const double cpuBefore = cpuSeconds();
    const auto start = SteadyClock::now();
    try {
        kvtool::waitForBytes(session);
    } catch (const kvtool::ExchangeFailure&) {
    }
    const double wall = secondsSince(start);
    const double cpu = cpuSeconds() - cpuBefore;
    std::printf("%.0f-second wait with no byte: %.2f s, CPU %.3f s = %.2f %% of one core\n",
                LONG_WAIT_SECONDS, wall, cpu, 100.0 * cpu / wall);
}

// A delay while the far end sends a byte every millisecond: the program's
// share is the process's CPU less the sending thread's.
void measureBusyLineDelay(kvtool::Session& session, int master, float seconds, const char* when) {
    std::atomic<bool> done{false};
    double senderCpu = 0.0;
    const double cpuBefore = cpuSeconds();
    std::thread far([&] {
        const double senderBefore = threadCpuSeconds();
        while (!done.load()) {
            writeByte(master, 0x55);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        senderCpu = threadCpuSeconds() - senderBefore;
    });
    const auto start = SteadyClock::now();
    kvtool::delaySeconds(session, seconds);
    const double wall = secondsSince(start);
    done.store(true);
    far.join();
    const double cpu = cpuSeconds() - cpuBefore - senderCpu;
    std::printf(
        "%.0f-second delay%s with a byte arriving every ms: %.2f s, CPU %.3f s = %.2f %% "
        "of one core (the port's reads included, sender excluded)\n",
        static_cast<double>(seconds), when, wall, cpu, 100.0 * cpu / wall);
}

// Keeps the port's sent bytes from filling the pseudo-terminal.
class MasterDrain {
  public:
    explicit MasterDrain(int master)
        : thread_([this, master] {
              std::uint8_t sink[256];
              while (running_.load()) {
                  pollfd readable{master, POLLIN, 0};
                  if (::poll(&readable, 1, 50) > 0 && ::read(master, sink, sizeof sink) < 0) break;
              }
          }) {}
    ~MasterDrain() {
        running_.store(false);
        thread_.join();
    }

  private:
    std::atomic<bool> running_{true};
    std::thread thread_;
};

int openMaster() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::perror("pseudo-terminal");
        return -1;
    }
    return master;
}

}  // namespace

int main() {
    const int master = openMaster();
    if (master < 0) return 1;
    {
        kvtool::testing::RealTimeLinkWorld world(::ptsname(master));
        world.state().inputBufferSize = 4096;
        MasterDrain drain(master);
        kvtool::openPortAtBaud(world.session);
        measureLatency(world.session, master);
        measureIdleWait(world.session);
        kvtool::openPortAtBaud(world.session);
        measureBusyLineDelay(world.session, master, LONG_WAIT_SECONDS, "");
    }
    {
        // 2 s before midnight: the delay first lets midnight pass, then runs.
        kvtool::testing::RealTimeLinkWorld world(::ptsname(master), 86400.0 - 2.0);
        world.state().inputBufferSize = 32767;
        MasterDrain drain(master);
        kvtool::openPortAtBaud(world.session);
        measureBusyLineDelay(world.session, master, 2.0f, " started 2 s before midnight");
    }
    ::close(master);
    return 0;
}
