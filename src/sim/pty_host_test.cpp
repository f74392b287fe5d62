/*
 * Tests the emulated serial line from the program's side, through PosixSerialPort. One test spawns
 * the built kv36sim, finds its device from the first output line and checks readings, pacing and
 * shutdown. The others run PtyHost inside the test process to check a vanishing line and a speed
 * mismatch. They run in real time, so waits are bounded sleeps or polls.
 */
#include "sim/pty_host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "link/posix_serial.h"
#include "testing/pacing_probe.h"

// POSIX leaves this declaration to the program; the child gets the test's own environment through
// it.
extern char** environ;

namespace kvtool {
namespace {

// The built kv36sim as a child process, its standard output on a pipe.
class Kv36SimProcess {
  public:
    // Does not report failure itself: pid_ or output_ keeps its empty value, and started() tells
    // the test.
    explicit Kv36SimProcess(std::vector<std::string> arguments) {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string program = std::string(KV_BINARY_DIR) + "/kv36sim";
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        // argv points into the strings of `arguments`, so that vector must not change between here
        // and the spawn.
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // With the parent's copy of the write end closed, firstLine() sees end of file instead of
        // hanging when the child exits without printing.
        output_ = ::fdopen(out[0], "r");
    }
    // Covers a test that an ASSERT ended before terminate(); the waitpid() keeps the killed child
    // from staying a zombie.
    ~Kv36SimProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_) std::fclose(output_);
    }
    // terminate() relies on this having been true, as it signals pid_ without a check of its own.
    bool started() const { return pid_ > 0 && output_ != nullptr; }
    // Blocks until the child prints a line or closes its output; the latter gives an empty string.
    std::string firstLine() {
        char line[256] = {};
        if (!output_ || !std::fgets(line, sizeof line, output_)) return {};
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // SIGTERM, then the exit status (-1 when it did not end normally).
    int terminate() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The child is reaped and its number may be reused, so the destructor must not signal it.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
};

TEST(Kv36Sim, SignsOnAt9600AndPacesConversionsAsTheLineDoes) {
    // The process id in the name keeps test runs in parallel from replacing each other's link.
    const std::string link =
        (std::filesystem::temp_directory_path() / ("kv36sim-test-" + std::to_string(::getpid())))
            .string();
    Kv36SimProcess sim({"--link", link, "--volts", "0=1.25", "--noise", "0"});
    ASSERT_TRUE(sim.started()) << "cannot start " KV_BINARY_DIR "/kv36sim (build it first)";
    const std::string device = sim.firstLine();
    ASSERT_EQ(device.rfind("/dev/pts/", 0), 0u) << device;
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), device);

    PosixSerialPort port;
    ProbeSettings settings;
    settings.device = link;  // through the link, as --com1 would use it
    ASSERT_NO_THROW(probeSignOn(port, settings));
    ProbeRun run;
    ASSERT_NO_THROW(run = probeConversions(port, settings, 100));
    ASSERT_EQ(run.counts.size(), 100u);
    // (1.25 + 5) x 2^24 / 10 = 10485760. The exact match needs the noise of 0 set above.
    EXPECT_EQ(run.counts.front(), 10485760u);  // 1.25 V bipolar, 24-bit
    // The emulator paces the line: never faster than bytes and conversions allow.
    EXPECT_GE(run.seconds, run.lineLimitSeconds);
    EXPECT_LT(run.seconds, run.lineLimitSeconds * 3.0);  // loose: the benchmark measures it
    port.close();

    // Exit status 0 and a missing link show that SIGTERM led to an orderly shutdown, not to death
    // by the signal.
    EXPECT_EQ(sim.terminate(), 0);
    EXPECT_FALSE(std::filesystem::is_symlink(link));
}

TEST(PtyHost, VanishingLineReachesTheProgramAsDeviceGone) {
    PtyHostOptions options;
    options.emulator.faults.vanishAfterExchanges = 1;
    PtyHost host(options);
    host.start();
    PosixSerialPort port;
    ASSERT_TRUE(port.open(host.devicePath(), 300, 512));
    port.sendByte(0);
    port.sendByte(0);
    std::optional<PortFailure> failure;
    // Polls for at most 200 x 5 ms, about a second, and stops at the first failure reported.
    for (int i = 0; i < 200 && !failure; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        failure = port.takeFailure();
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, PortFailureKind::DeviceGone);
    EXPECT_TRUE(host.lineGone());
}

TEST(PtyHost, ProgramSpeedMismatchIsGarbage) {
    // The module stays at 300 baud; a host calling at 9600 gets no answer.
    PtyHost host;
    host.start();
    PosixSerialPort port;
    ASSERT_TRUE(port.open(host.devicePath(), 9600, 512));
    port.sendByte(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(port.bytesWaiting(), 0);
    // The same host serves the second open, so this also shows that the mismatched byte left the
    // module able to answer at 300 baud.
    ASSERT_TRUE(port.open(host.devicePath(), 300, 512));
    port.sendByte(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(port.takeByte(), std::optional<std::uint8_t>(3));
    bool asleep = false;
    // The host thread is still running the emulator, so its state is read under the lock.
    host.withEmulator([&](Kv36Emulator& module) { asleep = module.asleep(); });
    EXPECT_TRUE(asleep);
}

}  // namespace
}  // namespace kvtool
