// Readings per second and CPU of `kvtool36 serve` with no browser and with
// ten browsers on the live stream, beside `kvtool36 read` alone, from one
// run against one emulator process at 9600 baud, 1027 Hz and averaging 1.
// The programs run as the built binary in processes of their own; their CPU
// is read from /proc (user + system), the stream clients run in this process
// and are not counted. Prints figures; asserts nothing.
//
//     build/bench/serve_rate_bench [seconds]     (10 by default, per run)
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/emulator_process.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr double DEFAULT_SECONDS = 10.0;
// Both measurements start after this many: measureRead counts rows of output, measureServe waits
// for the latest sequence number to get there.
constexpr int WARM_UP_READINGS = 200;  // sign-on and the system calibration are done by then
constexpr int STREAM_CLIENTS = 10;
constexpr int SERVE_PORT = 18736;

std::string program() {
    return std::string(KV_BINARY_DIR) + "/kvtool36";
}

// User + system seconds of a running process.
double cpuSecondsOf(pid_t pid) {
    // The process must not have been waited for yet, or its entry in /proc is gone; callers
    // therefore read it before stop().
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // The command name can itself hold spaces or parentheses, so the text is split after the last
    // ')', skipping the space behind it.
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name in parentheses: state is field 3,
    // utime 14 and stime 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double utime = 0.0;
    double stime = 0.0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stod(field);
        if (index == 15) {
            stime = std::stod(field);
            break;
        }
    }
    // The kernel counts in clock ticks: at 100 ticks a second, utime 150 and stime 50 make 2.0
    // seconds.
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Forks and executes arguments[0], which must be a path since execv searches no PATH. With
// stdoutRead the caller gets the read end of a pipe and must close it; without it the output is
// discarded. The caller also has to wait for the returned pid.
pid_t spawn(const std::vector<std::string>& arguments, const std::string& directory,
            int* stdoutRead) {
    int pipeEnds[2] = {-1, -1};
    if (stdoutRead != nullptr && ::pipe(pipeEnds) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // _exit rather than exit, so that the child does not flush its copy of the parent's
        // buffered output a second time.
        if (::chdir(directory.c_str()) != 0) ::_exit(127);
        if (stdoutRead != nullptr) {
            ::dup2(pipeEnds[1], STDOUT_FILENO);
            ::close(pipeEnds[0]);
            ::close(pipeEnds[1]);
        } else if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The parent gives up its write end; if it kept it, reading would never meet end of file after
    // the program exits.
    if (stdoutRead != nullptr) {
        ::close(pipeEnds[1]);
        *stdoutRead = pipeEnds[0];
    }
    return pid;
}

// Waiting after the signal reaps the child and keeps the next run from starting while this one
// still holds the serial device or the listening port.
void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// CPU is a share of one core, so a program with several busy threads can exceed 100.
struct Figures {
    double readingsPerSecond = 0.0;
    double cpuPercent = 0.0;
};

// `kvtool36 read`: its rows counted as they come.
Figures measureRead(const std::string& device, const std::string& directory, double seconds) {
    int out = -1;
    const pid_t pid = spawn({program(), "--com1", device, "read"}, directory, &out);
    FILE* rows = ::fdopen(out, "r");
    char line[512];
    long count = 0;
    SteadyClock::time_point start;
    double cpuStart = 0.0;
    Figures figures;
    // If the program ends before the window is over, the loop ends at end of file and the figures
    // stay zero.
    while (std::fgets(line, sizeof line, rows) != nullptr) {
        ++count;
        // The row that starts the clock is not counted itself: 1,200 rows after 10 seconds give
        // (1200 - 200) / 10 = 100 readings per second.
        if (count == WARM_UP_READINGS) {
            start = SteadyClock::now();
            cpuStart = cpuSecondsOf(pid);
        }
        if (count > WARM_UP_READINGS) {
            const double elapsed =
                std::chrono::duration<double>(SteadyClock::now() - start).count();
            // Checked only when a row arrives, so the window may run slightly over; the rates
            // divide by the time really elapsed.
            if (elapsed >= seconds) {
                const double cpu = cpuSecondsOf(pid) - cpuStart;
                figures = {static_cast<double>(count - WARM_UP_READINGS) / elapsed,
                           100.0 * cpu / elapsed};
                break;
            }
        }
    }
    stop(pid);
    std::fclose(rows);
    return figures;
}

// Gives 0 while the server does not answer yet or reports no reading, which lets the warm-up loop
// simply ask again.
std::uint64_t latestReading(httplib::Client& client) {
    const auto state = client.Get("/api/state");
    if (!state || state->status != 200) return 0;
    return nlohmann::json::parse(state->body).value("latest", std::uint64_t{0});
}

// `kvtool36 serve` with `clients` browsers on the stream: the sequence
// numbers over the window.
Figures measureServe(const std::string& device, const std::string& directory, double seconds,
                     int clients) {
    const pid_t pid = spawn({program(), "--com1", device, "serve", "--listen",
                             "127.0.0.1:" + std::to_string(SERVE_PORT)},
                            directory, nullptr);
    httplib::Client client("127.0.0.1", SERVE_PORT);
    while (latestReading(client) < WARM_UP_READINGS)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::atomic<bool> done{false};
    std::atomic<long> bytes{0};
    std::vector<std::thread> streams;
    for (int i = 0; i < clients; ++i) {
        // The threads hold references to locals of measureServe, so they must be joined before it
        // returns.
        streams.emplace_back([&] {
            httplib::Client stream("127.0.0.1", SERVE_PORT);
            stream.set_read_timeout(5, 0);
            stream.Get("/api/stream", [&](const char*, std::size_t length) {
                bytes += static_cast<long>(length);
                // Returning false makes the client abandon the otherwise open-ended request; this
                // is noticed at the next piece of data.
                return !done;
            });
        });
    }
    // Gives the clients time to connect, so that their start stays outside the window.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = SteadyClock::now();
    const long bytesStart = bytes;
    const double cpuStart = cpuSecondsOf(pid);
    const std::uint64_t first = latestReading(client);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::uint64_t last = latestReading(client);
    const double cpu = cpuSecondsOf(pid) - cpuStart;
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
    const long bytesWindow = bytes - bytesStart;
    // The streams are ended while the server still runs, because its next data is what lets each
    // callback see the flag.
    done = true;
    for (std::thread& stream : streams) stream.join();
    stop(pid);
    if (clients > 0) {
        std::printf("  (the %d stream clients took %.0f kB/s)\n", clients,
                    static_cast<double>(bytesWindow) / elapsed / 1000.0);
    }
    // The rate comes from the server's own sequence numbers, not from what the clients received.
    return {static_cast<double>(last - first) / elapsed, 100.0 * cpu / elapsed};
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : DEFAULT_SECONDS;
    // A writable array, because mkdtemp replaces the X's in place.
    char directory[] = "/tmp/kv-serve-bench-XXXXXX";
    if (::mkdtemp(directory) == nullptr) return 1;
    // The settings of the fastest line: 1027 Hz, averaging 1, at 9600 baud.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"sample_rate_hz", "1027"}, {"averaging", "1"}, {"channel", "0"}}) {
        // Each setting is waited for, so the runs do not overlap and all are finished before the
        // first measurement.
        const pid_t pid = spawn({program(), "config", "set", name, value}, directory, nullptr);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    kvtool::testing::EmulatorProcess emulator = kvtool::testing::startEmulator();
    std::printf("serve_rate_bench: %.0f s each, 9600 baud, 1027 Hz, averaging 1, one emulator\n",
                seconds);
    const Figures read = measureRead(emulator.device, directory, seconds);
    const Figures alone = measureServe(emulator.device, directory, seconds, 0);
    const Figures browsers = measureServe(emulator.device, directory, seconds, STREAM_CLIENTS);
    stopEmulator(emulator);
    std::printf("%-28s %10s %8s %10s\n", "", "readings/s", "CPU %", "of read");
    std::printf("%-28s %10.1f %8.1f %9.1f%%\n", "read alone", read.readingsPerSecond,
                read.cpuPercent, 100.0);
    // The last column compares reading rates, not CPU: 950 against 1,000 for read alone prints
    // 95.0%.
    std::printf("%-28s %10.1f %8.1f %9.1f%%\n", "serve, no browser", alone.readingsPerSecond,
                alone.cpuPercent, 100.0 * alone.readingsPerSecond / read.readingsPerSecond);
    std::printf("%-28s %10.1f %8.1f %9.1f%%\n", "serve, 10 browsers on stream",
                browsers.readingsPerSecond, browsers.cpuPercent,
                100.0 * browsers.readingsPerSecond / read.readingsPerSecond);
    std::string cleanup = std::string("rm -rf ") + directory;
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
