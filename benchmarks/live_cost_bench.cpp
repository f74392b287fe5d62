// What a live reading costs with the real terminal binding: the program runs
// in a child process whose standard input and output are a pseudo-terminal
// (80 x 25, TERM=xterm), against the module emulator behind a second one, and
// is measured from outside:
// - instructions per reading under valgrind's callgrind, and system calls
//   per reading under strace -f -c: each the difference of two runs of
//   different length divided by the difference in readings;
// - readings per second at 9600 and 300 baud beside the limit 1 / (the
//   emulator's cycle + the machine's floor, the median round trip of two
//   plain processes over a pseudo-terminal), CPU and context switches per
//   reading;
// - a plain loop's rate on the same emulator, and the program's reaction from
//   a reply's last byte to its next request, timed by a relay between them;
// - how soon a byte and a key end a wait, and the CPU of a 10-second wait for
//   a byte that does not come and of a wait for a key.
// Prints figures beside their goals; asserts nothing.
//
//     build/bench/live_cost_bench
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/configuration.h"
#include "console/console.h"
#include "console/terminal.h"
#include "core/exchange_failure.h"
#include "core/session.h"
#include "link/posix_serial.h"
#include "link/transport.h"
#include "live/live_screen.h"
#include "live/screen_events.h"
#include "loop/event_loop.h"
#include "testing/emulator_process.h"
#include "testing/pacing_probe.h"
#include "testing/profile_reading.h"
#include "testing/terminal_child.h"

namespace {

using kvtool::testing::callgrindTotal;
using kvtool::testing::readWholeFile;
using kvtool::testing::straceTotal;
using kvtool::testing::toolAvailable;

using SteadyClock = std::chrono::steady_clock;
using kvtool::testing::EmulatorProcess;
using kvtool::testing::startEmulator;
using kvtool::testing::stopEmulator;

constexpr int WARM_UP_READINGS = 10;  // sign-on and calibration are done by then
constexpr int BAUD_RATES[] = {9600, 4800, 2400, 1200, 600, 300};
constexpr int RATE_CODE = 19;  // 1027.96 Hz

double nowSeconds() {
    return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count();
}

struct Usage {
    double cpu = 0.0;
    long switches = 0;
};

Usage processUsage() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

// ---- in the child: the program on a real terminal --------------------------

// The terminal with keys of the run's own put in front of the operator's.
class ScriptedTerminal final : public kvtool::ConsoleDevice {
  public:
    explicit ScriptedTerminal(kvtool::Terminal& terminal) : terminal_(terminal) {}
    std::function<std::string()> script;

    std::string takeKey() override {
        if (script) {
            std::string key = script();
            if (!key.empty()) return key;
        }
        return terminal_.takeKey();
    }
    kvtool::ClockReading readClock() override { return terminal_.readClock(); }
    void idle(double maxSeconds) override { terminal_.idle(maxSeconds); }
    void present(const kvtool::Screen& screen, bool now) override {
        terminal_.present(screen, now);
    }
    void beep() override { terminal_.beep(); }
    void tone(int frequency, int duration) override { terminal_.tone(frequency, duration); }

  private:
    kvtool::Terminal& terminal_;
};

// The program's port, counting the conversion requests it sends and keeping
// the measurement window from the warm-up to `readings` more.
class CountingPort final : public kvtool::ForwardingPort {
  public:
    CountingPort(kvtool::SerialPort& port, int readings)
        : ForwardingPort(port), readings_(readings) {}
    bool sendByte(std::uint8_t byte) override {
        look(byte);
        return ForwardingPort::sendByte(byte);
    }
    std::size_t sendBytes(std::span<const std::uint8_t> bytes) override {
        for (std::uint8_t byte : bytes) look(byte);
        return ForwardingPort::sendBytes(bytes);
    }

    bool done() const { return done_; }
    double wall() const { return endTime_ - startTime_; }
    Usage used() const { return {end_.cpu - start_.cpu, end_.switches - start_.switches}; }
    int readings() const { return readings_; }

  private:
    void look(std::uint8_t byte) {
        last_[0] = last_[1];
        last_[1] = last_[2];
        last_[2] = byte;
        if (last_[0] == 129 && last_[1] == 0 && last_[2] == 129) requested();
    }
    void requested() {
        ++requests_;
        if (requests_ == WARM_UP_READINGS) {
            startTime_ = nowSeconds();
            start_ = processUsage();
        } else if (requests_ == WARM_UP_READINGS + readings_) {
            endTime_ = nowSeconds();
            end_ = processUsage();
            done_ = true;
        }
    }
    int readings_;
    std::uint8_t last_[3] = {0, 0, 0};
    int requests_ = 0;
    bool done_ = false;
    double startTime_ = 0.0;
    double endTime_ = 0.0;
    Usage start_;
    Usage end_;
};

// Live readings until `readings` are in after the warm-up, then Esc.
int childLive(const std::string& device, int readings, int baudIndex, const char* resultPath) {
    kvtool::PosixSerialPort posix;
    CountingPort port(posix, readings);
    kvtool::EventLoop loop;
    loop.watchLine([&posix] { return posix.wakeDescriptor(); });
    kvtool::Terminal terminal(loop);
    ScriptedTerminal scripted(terminal);
    bool escSent = false;
    scripted.script = [&]() -> std::string {
        if (!port.done() || escSent) return {};
        escSent = true;
        return "\x1b";
    };
    kvtool::Console console(scripted);
    kvtool::ScreenEvents screenEvents;
    kvtool::Session session{kvtool::SessionState{}, console, port, {}};
    session.events = &screenEvents;
    session.devices.com1 = device;
    kvtool::SessionState& state = session.state;
    kvtool::initialiseSessionState(state);
    kvtool::applyReadFailureDefaults(state);
    state.baudIndex = static_cast<std::int16_t>(baudIndex);
    state.sampleRate = 1027.0f;  // code 19: 1027.96 Hz
    state.averagingFactor = 1.0f;
    state.averagingExponent = 0;
    kvtool::applyDerivedSettings(state);
    session.screen.keyText = std::string(kvtool::KEY_ENTER);
    try {
        kvtool::liveReadingScreen(session);
    } catch (const kvtool::ExchangeFailure&) {
        return 1;
    }
    port.close();
    terminal.restore();
    std::ofstream out(resultPath);
    out << port.readings() << ' ' << port.wall() << ' ' << port.used().cpu << ' '
        << port.used().switches << '\n';
    return 0;
}

// Waits with the real idle hook: bytes 1 ms apart ending a wait, a 10 s wait
// that gets nothing, then waits for keys the parent types.
int childWaits(int notifyFd, const char* resultPath) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 1;
    kvtool::PosixSerialPort port;
    kvtool::EventLoop loop;
    loop.watchLine([&port] { return port.wakeDescriptor(); });
    kvtool::Terminal terminal(loop);
    ScriptedTerminal scripted(terminal);
    bool answerReport = false;
    scripted.script = [&]() -> std::string { return answerReport ? "Q" : ""; };
    kvtool::Console console(scripted);
    kvtool::ScreenEvents screenEvents;
    kvtool::Session session{kvtool::SessionState{}, console, port, {}};
    session.events = &screenEvents;
    kvtool::initialiseSessionState(session.state);
    session.state.portName = "COM1:";
    session.devices.com1 = ::ptsname(master);
    session.state.inputBufferSize = 4096;
    session.state.sampleRate = 10.0f;
    kvtool::openPortAtBaud(session);
    std::ofstream out(resultPath);

    // A byte ends the wait: three bytes 1 ms apart after a random pause.
    constexpr int ROUNDS = 300;
    std::atomic<int> round{-1};
    std::vector<double> lastByteAt(ROUNDS);
    std::thread far([&] {
        std::mt19937 random(36);
        std::uniform_int_distribution<int> pause(200, 3000);
        const std::uint8_t bytes[] = {1, 2, 3};
        for (int r = 0; r < ROUNDS; ++r) {
            while (round.load() != r) std::this_thread::sleep_for(std::chrono::microseconds(50));
            std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
            for (int i = 0; i < 3; ++i) {
                if (i == 2) lastByteAt[static_cast<std::size_t>(r)] = nowSeconds();
                if (::write(master, &bytes[i], 1) != 1) return;
                if (i < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    session.state.timeoutSeconds = 2.0f;
    out << "byte";
    for (int r = 0; r < ROUNDS; ++r) {
        session.state.expectedCount = 3;
        round.store(r);
        kvtool::waitForBytes(session);
        out << ' ' << nowSeconds() - lastByteAt[static_cast<std::size_t>(r)];
        kvtool::flushInput(session);
    }
    out << '\n';
    far.join();

    // A wait for a byte that does not come: its whole time-out, then the report.
    session.state.expectedCount = 1;
    session.state.timeoutSeconds = 10.0f;
    const Usage before = processUsage();
    const double start = nowSeconds();
    answerReport = true;
    try {
        kvtool::waitForBytes(session);
    } catch (const kvtool::ExchangeFailure&) {
    }
    answerReport = false;
    out << "nobyte " << nowSeconds() - start << ' ' << processUsage().cpu - before.cpu << '\n';

    // Waits for a key: the parent types one a while after each notice.
    constexpr int KEY_ROUNDS = 21;  // the first waits 5 s, for the CPU figure
    out << "key";
    double keyWaitCpu = 0.0;
    double keyWaitWall = 0.0;
    for (int r = 0; r < KEY_ROUNDS; ++r) {
        const Usage keyBefore = processUsage();
        const double keyStart = nowSeconds();
        if (::write(notifyFd, "k", 1) != 1) return 1;
        console.readKey();
        const double returned = nowSeconds();
        if (r == 0) {
            keyWaitCpu = processUsage().cpu - keyBefore.cpu;
            keyWaitWall = returned - keyStart;
        }
        out << ' ' << std::fixed << returned;
    }
    out << '\n' << "keywait " << keyWaitWall << ' ' << keyWaitCpu << '\n';
    port.close();
    terminal.restore();
    ::close(master);
    return 0;
}

// ---- in the parent ----------------------------------------------------------

// Runs `arguments` with a pseudo-terminal of 80 x 25 as its standard input
// and output, keeping its output drained; `onNotice` is called for each byte
// the child writes to the notice pipe (its descriptor number is appended to
// `arguments` when given) with the terminal's master, to type keys.
bool runOnTerminal(std::vector<std::string> arguments,
                   const std::function<void(int master)>& onNotice = {}) {
    int notice[2] = {-1, -1};
    if (onNotice) {
        if (::pipe(notice) != 0) return false;
        arguments.push_back(std::to_string(notice[1]));
    }
    const kvtool::testing::TerminalChild child =
        kvtool::testing::startOnTerminal(std::move(arguments), notice[0]);
    const int master = child.master;
    const pid_t pid = child.pid;
    if (master < 0) return false;
    if (notice[1] >= 0) ::close(notice[1]);
    char sink[4096];
    for (;;) {
        pollfd fds[2] = {{master, POLLIN, 0}, {notice[0], POLLIN, 0}};
        const int ready = ::poll(fds, notice[0] >= 0 ? 2 : 1, 200);
        if (ready < 0 && errno != EINTR) break;
        if ((fds[0].revents & POLLIN) != 0 && ::read(master, sink, sizeof sink) <= 0) break;
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) break;
        if (notice[0] >= 0 && (fds[1].revents & POLLIN) != 0) {
            char c;
            if (::read(notice[0], &c, 1) == 1) {
                onNotice(master);
            } else {
                ::close(notice[0]);
                notice[0] = -1;
            }
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ::close(master);
            if (notice[0] >= 0) ::close(notice[0]);
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The median round trip of one byte between two plain processes over a
// pseudo-terminal, the machine's floor for any exchange.
std::vector<double> pseudoTerminalRoundTrips(int rounds) {
    std::vector<double> trips;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return trips;
    const std::string slave = ::ptsname(master);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        termios raw{};
        ::tcgetattr(fd, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(fd, TCSANOW, &raw);
        std::uint8_t byte = 0;
        if (::write(fd, "r", 1) != 1) std::_Exit(1);
        while (::read(fd, &byte, 1) == 1 && byte != 0xFF) {
            if (::write(fd, &byte, 1) != 1) break;
        }
        std::_Exit(0);
    }
    std::uint8_t byte = 0;
    if (::read(master, &byte, 1) != 1) return trips;  // the peer is ready
    for (int r = 0; r < rounds; ++r) {
        const double start = nowSeconds();
        byte = static_cast<std::uint8_t>(r % 200);
        if (::write(master, &byte, 1) != 1 || ::read(master, &byte, 1) != 1) break;
        trips.push_back(nowSeconds() - start);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    byte = 0xFF;
    if (::write(master, &byte, 1) != 1) {
    }
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    return trips;
}

// Between the program and the emulator: forwards every byte both ways, keeps
// the emulator's line at the speed the program sets on its own, and times, at
// the program's end of the line, each conversion reply's last byte and the
// next request's first.
class TimingRelay {
  public:
    explicit TimingRelay(const std::string& emulatorDevice) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        devicePath_ = ::ptsname(master_);
        // Held open, so that the program's closing does not hang the master up.
        holder_ = ::open(devicePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        emulator_ = ::open(emulatorDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (emulator_ < 0 || holder_ < 0) return;
        for (int fd : {emulator_, holder_}) {
            termios raw{};
            ::tcgetattr(fd, &raw);
            ::cfmakeraw(&raw);
            ::tcsetattr(fd, TCSANOW, &raw);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~TimingRelay() {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
        for (int fd : {holder_, master_, emulator_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    TimingRelay(const TimingRelay&) = delete;
    TimingRelay& operator=(const TimingRelay&) = delete;

    bool ok() const { return thread_.joinable(); }
    const std::string& devicePath() const { return devicePath_; }
    std::vector<double> reactions() const {
        std::lock_guard lock(mutex_);
        return reactions_;
    }

  private:
    void mirrorSpeed() {
        termios programSide{};
        if (::tcgetattr(master_, &programSide) != 0) return;
        const speed_t speed = ::cfgetospeed(&programSide);
        if (speed == speed_) return;
        termios line{};
        ::tcgetattr(emulator_, &line);
        ::cfsetispeed(&line, speed);
        ::cfsetospeed(&line, speed);
        ::tcsetattr(emulator_, TCSANOW, &line);
        speed_ = speed;
    }
    void run() {
        std::uint8_t bytes[256];
        while (running_.load()) {
            pollfd fds[2] = {{master_, POLLIN, 0}, {emulator_, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) {
                const ssize_t n = ::read(master_, bytes, sizeof bytes);
                const double at = nowSeconds();
                if (n > 0) {
                    if (replyDoneAt_ > 0.0 && bytes[0] == 129) {
                        std::lock_guard lock(mutex_);
                        reactions_.push_back(at - replyDoneAt_);
                    }
                    replyDoneAt_ = 0.0;
                    for (ssize_t i = 0; i < n; ++i) noteRequestByte(bytes[i]);
                    mirrorSpeed();
                    if (::write(emulator_, bytes, static_cast<std::size_t>(n)) < 0) {
                    }
                }
            }
            if ((fds[1].revents & POLLIN) != 0) {
                const ssize_t n = ::read(emulator_, bytes, sizeof bytes);
                if (n > 0) {
                    mirrorSpeed();
                    if (::write(master_, bytes, static_cast<std::size_t>(n)) < 0) {
                    }
                    const double at = nowSeconds();
                    replyBytesDue_ -= static_cast<int>(n);
                    if (conversion_ && replyBytesDue_ <= 0) {
                        replyDoneAt_ = at;
                        conversion_ = false;
                    }
                }
            }
        }
    }
    // The conversion request 129, 0, 129 is answered by four bytes.
    void noteRequestByte(std::uint8_t byte) {
        request_[0] = request_[1];
        request_[1] = request_[2];
        request_[2] = byte;
        if (request_[0] == 129 && request_[1] == 0 && request_[2] == 129) {
            conversion_ = true;
            replyBytesDue_ = 4;
        }
    }

    int master_ = -1;
    int holder_ = -1;
    int emulator_ = -1;
    std::string devicePath_;
    speed_t speed_ = 0;
    std::uint8_t request_[3] = {0, 0, 0};
    bool conversion_ = false;
    int replyBytesDue_ = 0;
    double replyDoneAt_ = 0.0;
    mutable std::mutex mutex_;
    std::vector<double> reactions_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Conversions as fast as a plain loop gets them from the same emulator: the
// pacing probe signs on through the termios binding and times a run of
// exchanges, with no screen, no console and no transport around them.
double plainLoopRate(int baudIndex, int exchanges) {
    EmulatorProcess emulator = startEmulator();
    double rate = NAN;
    try {
        kvtool::PosixSerialPort port;
        kvtool::ProbeSettings settings;
        settings.device = emulator.device;
        settings.baudIndex = baudIndex;
        settings.rateCode = RATE_CODE;
        kvtool::probeSignOn(port, settings);
        const kvtool::ProbeRun run = kvtool::probeConversions(port, settings, exchanges);
        port.close();
        rate = exchanges / run.seconds;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "plain loop: %s\n", error.what());
    }
    stopEmulator(emulator);
    return rate;
}

struct LiveRun {
    bool ok = false;
    int readings = 0;
    double wall = 0.0;
    double cpu = 0.0;
    long switches = 0;
};

LiveRun runLive(const std::string& self, const std::string& device, int readings, int baudIndex,
                std::vector<std::string> tool = {}) {
    const std::string result = "/tmp/live_cost_bench." + std::to_string(::getpid()) + ".result";
    std::vector<std::string> arguments = std::move(tool);
    for (const std::string& argument :
         {self, std::string("--live"), device, std::to_string(readings), std::to_string(baudIndex),
          result}) {
        arguments.push_back(argument);
    }
    LiveRun run;
    ::unlink(result.c_str());
    if (!runOnTerminal(arguments)) return run;
    std::istringstream in(readWholeFile(result));
    run.ok = static_cast<bool>(in >> run.readings >> run.wall >> run.cpu >> run.switches);
    ::unlink(result.c_str());
    return run;
}

// Instructions or system calls per reading: two runs of different length.
template <typename Measure>
double perReading(int shortRun, int longRun, Measure measure) {
    const double a = measure(shortRun);
    const double b = measure(longRun);
    if (a < 0 || b < 0) return NAN;
    return (b - a) / (longRun - shortRun);
}

double emulatorCycle(int baudIndex) {
    kvtool::ProbeSettings settings;
    settings.baudIndex = baudIndex;
    settings.rateCode = RATE_CODE;
    return kvtool::conversionLineLimit(settings, 1);
}

// The program's CPU per reading (NAN when the run failed).
double printLiveRate(const std::string& self, const std::string& device, int baudIndex,
                     int readings, double floor) {
    const LiveRun run = runLive(self, device, readings, baudIndex);
    if (!run.ok) {
        std::printf("  %d baud: the run failed\n", BAUD_RATES[baudIndex]);
        return NAN;
    }
    const double rate = run.readings / run.wall;
    const double cycle = emulatorCycle(baudIndex);
    const double limit = 1.0 / (cycle + floor);
    std::printf("  %4d baud: %d readings in %.2f s = %.2f per second\n", BAUD_RATES[baudIndex],
                run.readings, run.wall, rate);
    std::printf(
        "             emulator's cycle %.4f ms (3 request bytes, echo during the conversion of "
        "%.4f ms, 3 data bytes)\n",
        cycle * 1e3, RATE_CODE / 19531.25 * 1e3);
    std::printf(
        "             limit 1 / (cycle + floor) = %.2f per second; ratio %.4f (goal at "
        "least 0.995)\n",
        limit, rate / limit);
    std::printf(
        "             CPU %.1f us per reading, %.2f %% of a core; %.2f context switches "
        "per reading\n",
        run.cpu / run.readings * 1e6, 100.0 * run.cpu / run.wall,
        static_cast<double>(run.switches) / run.readings);
    const double plain = plainLoopRate(baudIndex, baudIndex == 0 ? 1000 : 40);
    std::printf(
        "             a plain loop (the pacing probe, no screen) on a fresh emulator: %.2f "
        "per second; the program's ratio to it %.4f\n",
        plain, rate / plain);
    return run.cpu / run.readings;
}

// A Python that has pyserial: the one on the path, else the system's.
std::string pythonWithSerial() {
    for (const char* python : {"python3", "/usr/bin/python3"}) {
        const std::string probe = std::string(python) + " -c 'import serial' >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return python;
    }
    return {};
}

// The same exchanges as a plain pyserial loop on a fresh emulator, its CPU
// per reading beside the program's.
void printPyserialLoop(double programCpuPerReading) {
    const std::string python = pythonWithSerial();
    if (python.empty()) {
        std::printf(
            "  CPU beside a plain pyserial loop: skipped, Python's serial module is not "
            "installed (make bench installs python3-serial where it can)\n");
        return;
    }
    EmulatorProcess emulator = startEmulator();
    const std::string command = python + " " + KV_SOURCE_DIR + "/benchmarks/pyserial_loop.py " +
                                emulator.device + " 0 " + std::to_string(RATE_CODE) + " 1000";
    int conversions = 0;
    double wall = NAN;
    double cpu = NAN;
    if (FILE* out = ::popen(command.c_str(), "r")) {
        if (std::fscanf(out, "%d %lf %lf", &conversions, &wall, &cpu) != 3) conversions = 0;
        ::pclose(out);
    }
    stopEmulator(emulator);
    if (conversions <= 0) {
        std::printf("  plain pyserial loop: the run failed\n");
        return;
    }
    const double perReading = cpu / conversions;
    std::printf(
        "  a plain pyserial loop at 9600 baud: %d readings in %.2f s = %.2f per second, CPU "
        "%.1f us per reading;\n    the program's CPU per reading %.1f us = %.2f of it (goal at "
        "most 0.5)\n",
        conversions, wall, conversions / wall, perReading * 1e6, programCpuPerReading * 1e6,
        programCpuPerReading / perReading);
}

void printWaits(const std::string& self) {
    const std::string result = "/tmp/live_cost_bench." + std::to_string(::getpid()) + ".waits";
    std::vector<double> typedAt;
    int notices = 0;
    const bool ok = runOnTerminal({self, "--waits", result}, [&](int master) {
        // The first key after 5 s (the CPU figure), the others after 20-70 ms.
        const int pause = notices++ == 0 ? 5000 : 20 + (notices * 37) % 50;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        typedAt.push_back(nowSeconds());
        if (::write(master, "x", 1) != 1) {
        }
    });
    if (!ok) {
        std::printf("  the waiting program failed\n");
        return;
    }
    std::istringstream in(readWholeFile(result));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string what;
        fields >> what;
        std::vector<double> values;
        for (double v; fields >> v;) values.push_back(v);
        if (what == "byte") {
            std::printf(
                "  a byte ends a wait: median %.3f ms, 99th percentile %.3f ms, worst "
                "%.3f ms after it was written (%zu waits)\n",
                percentile(values, 0.5) * 1e3, percentile(values, 0.99) * 1e3,
                percentile(values, 1.0) * 1e3, values.size());
        } else if (what == "nobyte" && values.size() == 2) {
            std::printf(
                "  10 s wait for a byte that does not come: %.2f s, CPU %.4f s = %.3f %% "
                "of a core (goal under 0.1 %%)\n",
                values[0], values[1], 100.0 * values[1] / values[0]);
        } else if (what == "key") {
            std::vector<double> latencies;
            for (std::size_t i = 0; i < values.size() && i < typedAt.size(); ++i) {
                latencies.push_back(values[i] - typedAt[i]);
            }
            std::printf(
                "  a key ends a wait: median %.3f ms, worst %.3f ms after it was typed "
                "(%zu keys)\n",
                percentile(latencies, 0.5) * 1e3, percentile(latencies, 1.0) * 1e3,
                latencies.size());
        } else if (what == "keywait" && values.size() == 2) {
            std::printf("  %.1f s wait for a key: CPU %.4f s = %.3f %% of a core (goal 0)\n",
                        values[0], values[1], 100.0 * values[1] / values[0]);
        }
    }
    ::unlink(result.c_str());
}

int parentMain(const std::string& self) {
    EmulatorProcess emulator = startEmulator();
    std::printf(
        "live readings with the real terminal: 1027.96 Hz, averaging 1, the "
        "emulator behind a pseudo-terminal\n");

    const std::vector<double> trips = pseudoTerminalRoundTrips(2000);
    const double floor = percentile(trips, 0.5);
    std::printf(
        "  machine's floor: round trip of two plain processes over a pseudo-terminal "
        "median %.3f ms, 99th percentile %.3f ms\n",
        floor * 1e3, percentile(trips, 0.99) * 1e3);

    if (toolAvailable("valgrind")) {
        const std::string out = "/tmp/live_cost_bench." + std::to_string(::getpid()) + ".cg";
        const double instructions = perReading(200, 600, [&](int readings) -> double {
            ::unlink(out.c_str());
            if (!runLive(self, emulator.device, readings, 0,
                         {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out})
                     .ok) {
                return -1;
            }
            const long long total = callgrindTotal(out);
            ::unlink(out.c_str());
            return static_cast<double>(total);
        });
        std::printf(
            "  instructions per live reading (callgrind, 600 - 200 readings at 9600 "
            "baud): %.0f (goal under 40000)\n",
            instructions);
    } else {
        std::printf("  instructions per live reading: skipped, valgrind is not installed\n");
    }

    if (toolAvailable("strace")) {
        const std::string out = "/tmp/live_cost_bench." + std::to_string(::getpid()) + ".st";
        const double calls = perReading(200, 600, [&](int readings) -> double {
            ::unlink(out.c_str());
            if (!runLive(self, emulator.device, readings, 0, {"strace", "-f", "-c", "-o", out})
                     .ok) {
                return -1;
            }
            const long long total = straceTotal(out);
            ::unlink(out.c_str());
            return static_cast<double>(total);
        });
        std::printf(
            "  system calls per live reading (strace -f -c, 600 - 200 readings at 9600 "
            "baud): %.1f (goal at most 12)\n",
            calls);
    } else {
        std::printf("  system calls per live reading: skipped, strace is not installed\n");
    }

    const double cpuPerReading = printLiveRate(self, emulator.device, 0, 1500, floor);
    printLiveRate(self, emulator.device, 5, 50, floor);
    stopEmulator(emulator);
    printPyserialLoop(cpuPerReading);
    {
        // Timed between the emulator and the program: a relay in this process
        // forwards the bytes (so this run's rate is not the program's alone).
        emulator = startEmulator();
        TimingRelay relay(emulator.device);
        if (relay.ok() && runLive(self, relay.devicePath(), 600, 0).ok) {
            const std::vector<double> reactions = relay.reactions();
            std::printf(
                "  reaction, a reply's last byte to the next request's first at the "
                "program's end of the line (%zu at 9600 baud):\n    median %.3f ms, "
                "99th percentile %.3f ms; the floor (two plain processes) median %.3f "
                "ms, 99th percentile %.3f ms (goal within 0.1 ms of it at the 99th)\n",
                reactions.size(), percentile(reactions, 0.5) * 1e3,
                percentile(reactions, 0.99) * 1e3, floor * 1e3, percentile(trips, 0.99) * 1e3);
        } else {
            std::printf("  reaction: the run through the timing relay failed\n");
        }
        stopEmulator(emulator);
    }

    printWaits(self);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = argv[0];
    try {
        if (argc == 6 && std::string(argv[1]) == "--live") {
            return childLive(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
        }
        if (argc == 4 && std::string(argv[1]) == "--waits") {
            return childWaits(std::atoi(argv[3]), argv[2]);
        }
        return parentMain(self);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "live_cost_bench: %s\n", error.what());
        return 1;
    }
}
