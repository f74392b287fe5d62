// The termios binding over a real pseudo-terminal: the test holds the master
// side, the port opens the slave as it would open a serial device.
#include "link/posix_serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "console/console.h"
#include "core/control_flow.h"
#include "core/exchange_failure.h"
#include "link/transport.h"
#include "module/sign_on.h"
#include "testing/real_time_link_world.h"

namespace kvtool::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

class PseudoTerminal {
  public:
    PseudoTerminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return;
        }
        slavePath_ = ::ptsname(master_);
    }
    ~PseudoTerminal() { closeMaster(); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    const std::string& slavePath() const { return slavePath_; }

    // The slave's settings, as termios calls on the master report them.
    termios settings() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(master_, &t), 0);
        return t;
    }
    speed_t speed() const {
        const termios t = settings();
        return ::cfgetospeed(&t);
    }

    void write(const Bytes& bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What the port sent, read within a second.
    Bytes read(std::size_t count) const {
        Bytes bytes;
        const auto deadline = SteadyClock::now() + std::chrono::seconds(1);
        while (bytes.size() < count && SteadyClock::now() < deadline) {
            pollfd readable{master_, POLLIN, 0};
            if (::poll(&readable, 1, 10) <= 0) continue;
            std::uint8_t chunk[256];
            const ssize_t got = ::read(master_, chunk, sizeof chunk);
            if (got > 0) bytes.insert(bytes.end(), chunk, chunk + got);
        }
        return bytes;
    }
    void closeMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

  private:
    int master_ = -1;
    std::string slavePath_;
};

template <typename Condition>
bool eventually(Condition condition) {
    // Generous: on a loaded machine the pseudo-terminal's delivery may wait
    // for a core.
    const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (SteadyClock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(PosixSerialPort, SetsRaw8N1WithoutFlowControlAndRestoresTheDeviceOnClose) {
    PseudoTerminal pty;
    const termios before = pty.settings();
    ASSERT_NE(before.c_lflag & ICANON, 0u);  // a fresh pty is a cooked terminal
    PosixSerialPort port;
    ASSERT_TRUE(port.open(pty.slavePath(), 9600, 512));
    const termios t = pty.settings();
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    port.close();
    EXPECT_EQ(pty.settings().c_lflag, before.c_lflag);
    EXPECT_EQ(pty.settings().c_iflag, before.c_iflag);
}

TEST(PosixSerialPort, PassesEveryByteValueUnchangedBothWays) {
    PseudoTerminal pty;
    PosixSerialPort port;
    ASSERT_TRUE(port.open(pty.slavePath(), 9600, 512));
    Bytes all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
    pty.write(all);
    ASSERT_TRUE(eventually([&] { return port.bytesWaiting() == 256; }));
    Bytes received;
    while (auto byte = port.takeByte()) received.push_back(*byte);
    EXPECT_EQ(received, all);
    for (std::uint8_t b : all) ASSERT_TRUE(port.sendByte(b));
    EXPECT_EQ(pty.read(256), all);
    // And all at once, as a frame goes out.
    EXPECT_EQ(port.sendBytes(all), all.size());
    EXPECT_EQ(pty.read(256), all);
    EXPECT_FALSE(port.takeFailure().has_value());
    port.close();
    EXPECT_EQ(port.sendBytes(all), 0u);
    EXPECT_EQ(port.takeFailure()->kind, PortFailureKind::WriteFailed);
}

// The speed at each step of a sign-on's port handling, as the device sees it.
TEST(PosixSerialPort, DeviceIsSetToTheSpeedOfEachStep) {
    PseudoTerminal pty;
    RealTimeLinkWorld world(pty.slavePath());
    Session& session = world.session;
    PosixSerialPort& port = world.port;
    session.state.portName = "COM2:";
    session.devices.com2 = pty.slavePath();
    session.state.inputBufferSize = 100;

    const std::pair<int, speed_t> steps[] = {{-1, B300}, {0, B9600}, {3, B1200}, {5, B300}};
    for (const auto& [baudIndex, speed] : steps) {
        if (baudIndex < 0) {
            openPortForWakeUp(session);
        } else {
            session.state.baudIndex = static_cast<std::int16_t>(baudIndex);
            openPortAtBaud(session);
        }
        EXPECT_EQ(pty.speed(), speed) << "baud index " << baudIndex;
        EXPECT_EQ(port.bufferCapacity(), 100);
    }
    EXPECT_FLOAT_EQ(session.state.timeoutSeconds, 0.1f + 0.5f + 2.0f);
}

TEST(PosixSerialPort, ReopeningDiscardsWhatWasReceived) {
    PseudoTerminal pty;
    PosixSerialPort port;
    ASSERT_TRUE(port.open(pty.slavePath(), 300, 64));
    pty.write({3, 3, 3});
    ASSERT_TRUE(eventually([&] { return port.bytesWaiting() == 3; }));
    ASSERT_TRUE(port.open(pty.slavePath(), 9600, 64));
    EXPECT_EQ(port.bytesWaiting(), 0);
    pty.write({7});
    ASSERT_TRUE(eventually([&] { return port.bytesWaiting() == 1; }));
    EXPECT_EQ(port.takeByte(), std::optional<std::uint8_t>(7));
}

TEST(PosixSerialPort, FullBufferLosesAndCountsTheBytesBeyondItsSize) {
    PseudoTerminal pty;
    PosixSerialPort port;
    ASSERT_TRUE(port.open(pty.slavePath(), 9600, 16));
    EXPECT_EQ(port.bufferCapacity(), 16);
    Bytes sent;
    for (int b = 1; b <= 40; ++b) sent.push_back(static_cast<std::uint8_t>(b));
    pty.write(sent);
    ASSERT_TRUE(eventually([&] { return port.lostByteCount() == 24; }));
    EXPECT_EQ(port.bytesWaiting(), 16);
    const std::optional<PortFailure> failure = port.takeFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, PortFailureKind::BytesLost);
    EXPECT_EQ(failure->detail, "receive buffer of 16 bytes full, 24 bytes lost");
    Bytes kept;
    while (auto byte = port.takeByte()) kept.push_back(*byte);
    EXPECT_EQ(kept, Bytes(sent.begin(), sent.begin() + 16));
    EXPECT_FALSE(port.takeFailure().has_value());  // read once, then cleared
}

// Bytes that arrive while the program does not count wait in the system's
// buffer; the next look takes them into the receive buffer and accounts for
// those beyond it, as a port driver does.
TEST(PosixSerialPort, BytesArrivingWhileTheProgramDoesNotCountStillFillTheBuffer) {
    PseudoTerminal pty;
    PosixSerialPort port;
    ASSERT_TRUE(port.open(pty.slavePath(), 9600, 16));
    // Counting as a wait does: the first bytes come in on the program's thread.
    pty.write({1, 2, 3});
    ASSERT_TRUE(eventually([&] { return port.bytesWaiting() == 3; }));
    const auto counting = SteadyClock::now() + std::chrono::milliseconds(20);
    while (SteadyClock::now() < counting) {
        EXPECT_EQ(port.bytesWaiting(), 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Bytes sent;
    for (int b = 4; b <= 40; ++b) sent.push_back(static_cast<std::uint8_t>(b));
    pty.write(sent);
    // Not counting now: they are all there at the next look.
    ASSERT_TRUE(eventually([&] { return port.lostByteCount() == 24; }));
    Bytes kept;
    while (auto byte = port.takeByte()) kept.push_back(*byte);
    EXPECT_EQ(kept, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    ASSERT_TRUE(port.takeFailure().has_value());
}

TEST(PosixSerialPort, SecondOpenerIsRefusedWhileTheFirstHoldsThePort) {
    PseudoTerminal pty;
    PosixSerialPort first;
    PosixSerialPort second;
    ASSERT_TRUE(first.open(pty.slavePath(), 9600, 512));
    EXPECT_FALSE(second.open(pty.slavePath(), 9600, 512));
    const std::optional<PortFailure> failure = second.takeFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, PortFailureKind::Busy);
    EXPECT_EQ(describePortFailure(*failure),
              " Serial port failure: " + pty.slavePath() + ": in use by another program");
    first.close();
    EXPECT_TRUE(second.open(pty.slavePath(), 9600, 512));
}

TEST(PosixSerialPort, MissingDeviceNamesTheReason) {
    PosixSerialPort port;
    EXPECT_FALSE(port.open("/dev/kvtool-no-such-port", 9600, 512));
    EXPECT_FALSE(port.isOpen());
    const std::optional<PortFailure> failure = port.takeFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, PortFailureKind::NoDevice);
    EXPECT_EQ(describePortFailure(*failure),
              " Serial port failure: /dev/kvtool-no-such-port: No such file or directory");
}

// Nothing that can never be a serial line is retried: its failure is
// permanent at once, with a kind of its own.
TEST(PosixSerialPort, PathThatCannotBeASerialLineIsRefusedForGood) {
    const std::string file = ::testing::TempDir() + "kvtool-plain-file";
    { std::ofstream(file) << "x"; }
    for (const std::string& path : {std::string("/dev/null"), file, ::testing::TempDir()}) {
        PosixSerialPort port;
        EXPECT_FALSE(port.open(path, 9600, 512)) << path;
        EXPECT_FALSE(port.isOpen()) << path;
        const std::optional<PortFailure> failure = port.takeFailure();
        ASSERT_TRUE(failure.has_value()) << path;
        EXPECT_EQ(failure->kind, PortFailureKind::NotASerialLine) << path;
        EXPECT_EQ(describePortFailure(*failure),
                  " Serial port failure: " + path + ": not a serial line");
        EXPECT_TRUE(isPermanentOpenFailure(*failure)) << path;
    }
    std::filesystem::remove(file);
}

// A port that another process holds names that process at the first try.
TEST(PosixSerialPort, PortHeldByAnotherProcessNamesItsHolder) {
    PseudoTerminal pty;
    int held[2];
    int release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(release[1]);
        ::prctl(PR_SET_NAME, "kv-holder");
        PosixSerialPort port;
        const char answer = port.open(pty.slavePath(), 9600, 512) ? 'y' : 'n';
        char go = 0;
        const bool told = ::write(held[1], &answer, 1) == 1 && ::read(release[0], &go, 1) >= 0;
        ::_exit(told ? 0 : 1);
    }
    char answer = 0;
    ASSERT_EQ(::read(held[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');

    PosixSerialPort port;
    EXPECT_FALSE(port.open(pty.slavePath(), 9600, 512));
    const std::optional<PortFailure> failure = port.takeFailure();
    ::close(release[1]);
    ::waitpid(holder, nullptr, 0);
    for (int fd : {held[0], held[1], release[0]}) ::close(fd);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, PortFailureKind::Busy);
    EXPECT_EQ(failure->detail,
              "in use by another program (kv-holder, PID " + std::to_string(holder) + ")");
    EXPECT_TRUE(isPermanentOpenFailure(*failure));
    EXPECT_TRUE(port.open(pty.slavePath(), 9600, 512));  // once it has let go
}

// A child that holds the port and then ends without letting it go: the
// claim ends with it (SIGKILL runs no destructor), and the line is not left
// exclusive for the next program, root or not.
TEST(PosixSerialPort, ClaimOfAProgramKilledWithSigkillEndsWithIt) {
    PseudoTerminal pty;
    int held[2];
    ASSERT_EQ(::pipe(held), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::prctl(PR_SET_NAME, "kv-killed");
        PosixSerialPort port;
        const char answer = port.open(pty.slavePath(), 9600, 512) ? 'y' : 'n';
        if (::write(held[1], &answer, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(held[1]);
    char answer = 0;
    const bool told = ::read(held[0], &answer, 1) == 1;
    ::close(held[0]);
    PosixSerialPort port;
    // While it lives it is refused and named.
    const bool openedWhileHeld = port.open(pty.slavePath(), 9600, 512);
    const std::optional<PortFailure> refusal = port.takeFailure();
    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    ASSERT_TRUE(told && answer == 'y') << "the child could not take the port";
    EXPECT_FALSE(openedWhileHeld);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->kind, PortFailureKind::Busy);
    EXPECT_EQ(refusal->holder, "kv-killed, PID " + std::to_string(holder));
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_TRUE(port.open(pty.slavePath(), 9600, 512))
        << port.takeFailure().value_or(PortFailure{}).detail;
    port.close();
    // The tty's exclusive flag, which root passes, is not left set either.
    const int line = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(line, 0) << std::strerror(errno);
    int exclusive = -1;
    EXPECT_EQ(::ioctl(line, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ::close(line);
}

// What an open's errno says: the failures no retry can change are refused
// for good at the first attempt; the others are tried again.
TEST(PosixSerialPort, OpenFailuresNoRetryCanChangeAreRefusedForGood) {
    struct Case {
        int error;
        PortFailureKind kind;
    };
    const Case cases[] = {
        {ENOENT, PortFailureKind::NoDevice},       {ENXIO, PortFailureKind::NoDevice},
        {ENODEV, PortFailureKind::NoDevice},       {EACCES, PortFailureKind::NoAccess},
        {EPERM, PortFailureKind::NoAccess},        {EBUSY, PortFailureKind::Busy},
        {EISDIR, PortFailureKind::NotASerialLine}, {ENOTTY, PortFailureKind::NotASerialLine},
        {EIO, PortFailureKind::OpenFailed},        {EAGAIN, PortFailureKind::OpenFailed},
        {EINTR, PortFailureKind::OpenFailed},      {EMFILE, PortFailureKind::OpenFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        EXPECT_EQ(openFailureKind(c.error), c.kind);
        EXPECT_EQ(isPermanentOpenFailure(PortFailure{openFailureKind(c.error), "/dev/x", ""}),
                  c.kind != PortFailureKind::OpenFailed);
    }
}

// /dev/tty in a process without a controlling terminal is no device (ENXIO):
// the sign-on ends at once, on its screen, with a short ErrorText and the
// advice for standard error. Run in a child that has left its terminal.
TEST(PosixSerialPort, TtyWithoutAControllingTerminalEndsTheSignOnAtOnce) {
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(result[0]);
        if (::setsid() < 0) ::_exit(2);
        RealTimeLinkWorld world("/dev/tty");
        std::string answer = "no failure";
        const auto start = SteadyClock::now();
        try {
            signOn(world.session);
        } catch (const ExchangeFailure& failure) {
            const double seconds =
                std::chrono::duration<double>(SteadyClock::now() - start).count();
            answer = failure.errorText + "|" + failure.message + "|" +
                     std::to_string(failure.advice.size()) + "|" +
                     std::to_string(world.session.state.signOnAttempts) + "|" +
                     (seconds < 1.0 ? "at once" : "late") + "|" +
                     world.console.screen().rowText(10);
        }
        const bool written =
            ::write(result[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(result[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    ::close(result[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "2: setsid failed, 3: no answer";
    const std::string text = " can't open COM1: /dev/tty: No such device or address";
    EXPECT_EQ(answer, text + "|" + text + "|2|0|at once|" + std::string(29, ' ') + "Signing on" +
                          std::string(41, ' '));
}

// The far end of the line as the emulator is: it reads each byte as soon as
// it is there and takes its speed from the line's settings at that moment.
class SpeedRecordingListener {
  public:
    SpeedRecordingListener() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        path_ = ::ptsname(master_);
        // Held open, as the emulator's host does: the master then never
        // hangs up while the port is closed.
        slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
        thread_ = std::thread([this] { run(); });
    }
    ~SpeedRecordingListener() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        for (int fd : {slave_, master_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    SpeedRecordingListener(const SpeedRecordingListener&) = delete;
    SpeedRecordingListener& operator=(const SpeedRecordingListener&) = delete;

    const std::string& devicePath() const { return path_; }
    // The speed each byte was read at, once `count` have come or a second
    // has passed.
    std::vector<speed_t> speeds(std::size_t count) {
        eventually([&] {
            std::lock_guard lock(mutex_);
            return speeds_.size() >= count;
        });
        std::lock_guard lock(mutex_);
        return speeds_;
    }

  private:
    void run() {
        while (running_) {
            pollfd readable{master_, POLLIN, 0};
            if (::poll(&readable, 1, 5) <= 0 || (readable.revents & POLLIN) == 0) continue;
            std::uint8_t bytes[64];
            const ssize_t got = ::read(master_, bytes, sizeof bytes);
            termios line{};
            ::tcgetattr(master_, &line);
            std::lock_guard lock(mutex_);
            for (ssize_t i = 0; i < got; ++i) speeds_.push_back(::cfgetospeed(&line));
        }
    }
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    std::vector<speed_t> speeds_;
    std::thread thread_;
};

// A frame with no reply, the last thing sent before the port is let go or
// its speed changes, is on the line at the speed it was sent at: the output
// is drained before the settings change, in every way the port lets go.
TEST(PosixSerialPort, LastFrameLeavesAtItsOwnSpeedBeforeTheLineChanges) {
    struct Case {
        const char* name;
        std::function<void(std::unique_ptr<PosixSerialPort>&, const std::string&)> letGo;
    };
    const Case cases[] = {
        {"close", [](auto& port, const std::string&) { port->close(); }},
        {"reopen at 9600",
         [](auto& port, const std::string& path) { port->open(path, 9600, 512); }},
        {"destructor", [](auto& port, const std::string&) { port.reset(); }},
    };
    const Bytes frame = {139, 170, 53};
    for (const Case& c : cases) {
        SpeedRecordingListener far;
        auto port = std::make_unique<PosixSerialPort>();
        ASSERT_TRUE(port->open(far.devicePath(), 300, 512)) << c.name;
        ASSERT_EQ(port->sendBytes(frame), frame.size()) << c.name;
        c.letGo(port, far.devicePath());
        EXPECT_EQ(far.speeds(frame.size()), std::vector<speed_t>(frame.size(), B300)) << c.name;
    }
}

// The open is tried by an unprivileged child (root may open any file, so the
// test drops to the nobody account when it runs as root); the child sends
// back the failure's kind and detail.
TEST(PosixSerialPort, DeviceThatMayNotBeOpenedSaysSo) {
    const std::string path = ::testing::TempDir() + "kvtool-no-access-port";
    { std::ofstream(path).put('x'); }
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(result[0]);
        constexpr uid_t NOBODY = 65534;
        if (::geteuid() == 0 && (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) ::_exit(2);
        PosixSerialPort port;
        std::string answer = "opened";
        if (!port.open(path, 9600, 512)) {
            const std::optional<PortFailure> failure = port.takeFailure();
            answer = !failure
                         ? "no failure"
                         : std::to_string(static_cast<int>(failure->kind)) + " " + failure->detail;
        }
        const bool written =
            ::write(result[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(result[1]);
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    ::close(result[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::unlink(path.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "2: could not drop to nobody, 3: no answer";
    EXPECT_EQ(answer,
              std::to_string(static_cast<int>(PortFailureKind::NoAccess)) + " Permission denied");
}

TEST(PosixSerialPort, WakeDescriptorSignalsArrivalsAndIsQuietedByTheCount) {
    PseudoTerminal pty;
    PosixSerialPort port;
    const int wake = port.wakeDescriptor();
    ASSERT_GE(wake, 0);
    ASSERT_TRUE(port.open(pty.slavePath(), 9600, 512));
    EXPECT_FALSE(readable(wake));
    pty.write({1, 2});
    ASSERT_TRUE(eventually([&] { return readable(wake); }));
    EXPECT_EQ(port.bytesWaiting(), 2);
    EXPECT_FALSE(readable(wake));
    port.close();
    EXPECT_EQ(port.wakeDescriptor(), wake);  // the same for the object's whole life
}

// A wake count lets a whole reply wake the program once: the wake-up stays
// quiet until that many bytes are there, a count still takes what is there,
// a vanished device wakes it at once, and a reopen wakes for every byte.
TEST(PosixSerialPort, WakeCountHoldsTheWakeUpUntilThatManyBytesArrive) {
    PseudoTerminal pty;
    PosixSerialPort port;
    const int wake = port.wakeDescriptor();
    ASSERT_TRUE(port.open(pty.slavePath(), 9600, 512));
    port.setWakeCount(3);
    pty.write({1, 2});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(readable(wake));
    pty.write({3});
    ASSERT_TRUE(eventually([&] { return readable(wake); }));
    EXPECT_EQ(port.bytesWaiting(), 3);

    // One byte more stays below the count: the device holds it, quiet,
    // until the next count takes it. (Up to three tries: the loop stays from
    // the reader thread, which could take such a byte early.)
    int tries = 0;
    bool stayedQuiet = false;
    while (!stayedQuiet && tries < 3) {
        ++tries;
        pty.write({4});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stayedQuiet = !readable(wake);
        ASSERT_TRUE(
            eventually([&] { return port.bytesWaiting() == 3 + tries && !readable(wake); }));
    }
    EXPECT_TRUE(stayedQuiet);

    // The speed change reopens in place: every byte wakes again.
    ASSERT_TRUE(port.open(pty.slavePath(), 4800, 512));
    pty.write({5});
    EXPECT_TRUE(eventually([&] { return readable(wake); }));
    EXPECT_EQ(port.bytesWaiting(), 1);

    port.setWakeCount(200);
    pty.closeMaster();
    EXPECT_TRUE(eventually([&] { return readable(wake); }));
}

TEST(PosixSerialPort, DeviceVanishingMidWaitEndsInTheNamedFailure) {
    PseudoTerminal pty;
    RealTimeLinkWorld world(pty.slavePath());
    Session& session = world.session;
    PosixSerialPort& port = world.port;
    openPortForWakeUp(session);
    ASSERT_TRUE(port.isOpen());
    session.state.expectedCount = 3;
    session.state.timeoutSeconds = 5.0f;

    std::thread unplug([&pty] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.closeMaster();
    });
    const auto start = SteadyClock::now();
    std::string message;
    try {
        waitForBytes(session);
    } catch (const ExchangeFailure& failure) {
        message = failure.message;
    }
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    unplug.join();
    // Well short of the 5-second time-out, with room for a loaded machine.
    EXPECT_LT(seconds, 2.5);
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(message, " Serial port failure: " + pty.slavePath() + ": device disconnected");
    // Let go: its hang-up no longer wakes the idle hook, which would spin.
    pollfd wake{port.wakeDescriptor(), POLLIN, 0};
    EXPECT_EQ(::poll(&wake, 1, 0), 0);
}

// A delay or wait that must first let midnight pass keeps looking at the
// clock while bytes wait unread; the idle hook must still rest between looks.
TEST(PosixSerialPort, UnreadBytesDoNotKeepTheIdleHookAwakeBeforeMidnight) {
    struct Case {
        const char* name;
        std::function<void(Session&)> step;
    };
    const Case cases[] = {
        {"delay", [](Session& s) { delaySeconds(s, 0.2f); }},
        {"wait",
         [](Session& s) {
             s.state.expectedCount = 3;
             s.state.timeoutSeconds = 0.2f;
             waitForBytes(s);
         }},
    };
    for (const Case& c : cases) {
        PseudoTerminal pty;
        RealTimeLinkWorld world(pty.slavePath(), 86400.0 - 0.3);
        openPortAtBaud(world.session);
        ASSERT_TRUE(world.port.isOpen());
        pty.write({1, 2, 3});
        ASSERT_TRUE(eventually([&] { return readable(world.port.wakeDescriptor()); }));

        c.step(world.session);
        EXPECT_LT(world.console.secondsSinceMidnight(), 1.0f) << c.name;  // midnight passed
        // At most one for each read that brought bytes; a hook kept awake by
        // the unread bytes would count every pass, hundreds of thousands.
        EXPECT_LE(world.device.wakeUps(), 3) << c.name;
        EXPECT_EQ(world.port.bytesWaiting(), 3) << c.name;
    }
}

}  // namespace
}  // namespace kvtool::testing
