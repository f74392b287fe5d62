// The one wait of the process: descriptors and signals end it at once and run
// their callbacks, the deadline holds otherwise, terminating signals end the
// program and SIGHUP can be an event instead; the headless terminal idles in it.
#include "loop/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "console/console_device.h"
#include "console/headless_terminal.h"
#include "core/control_flow.h"

namespace kvtool {
namespace {

double secondsOf(const std::function<void()>& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A pipe whose read end the loop watches, written to by the test.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe(ends), 0); }
    ~Pipe() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    void put() const { ASSERT_EQ(::write(ends[1], "x", 1), 1); }
    int readEnd() const { return ends[0]; }
    int ends[2] = {-1, -1};
};

// Does `step` a while after the wait has begun, from another thread.
class Later {
  public:
    explicit Later(std::function<void()> step)
        : thread_([step = std::move(step)] {
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
              step();
          }) {}
    ~Later() { thread_.join(); }

  private:
    std::thread thread_;
};

TEST(EventLoop, ADescriptorBecomingReadableEndsTheWaitAtOnceAndRunsItsCallback) {
    EventLoop loop;
    Pipe server;
    Pipe other;
    std::vector<short> seen;
    loop.watch(server.readEnd(), [&](short revents) {
        seen.push_back(revents);
        char byte;
        ASSERT_EQ(::read(server.readEnd(), &byte, 1), 1);
    });
    loop.watch(other.readEnd());  // no callback: it only ends the wait
    EventLoop::WaitEnd end = EventLoop::WaitEnd::Deadline;
    {
        Later write([&] { server.put(); });
        const double waited = secondsOf([&] { end = loop.wait(WAIT_FOREVER); });
        EXPECT_GE(waited, 0.09);
        EXPECT_LT(waited, 0.5);
    }
    EXPECT_EQ(end, EventLoop::WaitEnd::Descriptor);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0] & POLLIN, 0);

    other.put();
    EXPECT_LT(secondsOf([&] { end = loop.wait(5.0); }), 0.5);
    EXPECT_EQ(end, EventLoop::WaitEnd::Descriptor);
    EXPECT_EQ(seen.size(), 1u);  // the callback took its byte: it does not run again
}

TEST(EventLoop, TheDeadlineHoldsWhileNothingComes) {
    EventLoop loop;
    Pipe quiet;
    loop.watch(quiet.readEnd());
    for (const double deadline : {0.0, 0.05, 0.3}) {
        SCOPED_TRACE(deadline);
        EventLoop::WaitEnd end = EventLoop::WaitEnd::Descriptor;
        const double waited = secondsOf([&] { end = loop.wait(deadline); });
        EXPECT_EQ(end, EventLoop::WaitEnd::Deadline);
        EXPECT_GE(waited, deadline * 0.99);
        EXPECT_LT(waited, deadline + 0.2);
    }
    // A deadline in the past is no wait at all.
    EXPECT_LT(secondsOf([&] { loop.wait(-3.0); }), 0.05);
}

// The serial line wakes only the waits that wake for bytes (a wait for a
// key does not), and is asked for its descriptor at every wait: the port
// opened again has another, and a closed port none.
TEST(EventLoop, TheLineWakesOnlyWaitsForBytesThroughItsCurrentDescriptor) {
    EventLoop loop;
    Pipe first;
    Pipe second;
    int line = -1;
    loop.watchLine([&] { return line; });
    first.put();
    second.put();
    EXPECT_EQ(loop.wait(0.05), EventLoop::WaitEnd::Deadline);  // closed
    line = first.readEnd();
    EXPECT_EQ(loop.wait(0.05, false), EventLoop::WaitEnd::Deadline);
    EXPECT_EQ(loop.wait(5.0), EventLoop::WaitEnd::Descriptor);
    line = second.readEnd();
    EXPECT_EQ(loop.wait(5.0), EventLoop::WaitEnd::Descriptor);
}

// A callback that unwatches another descriptor readable in the same wait:
// that one's callback does not run any more.
TEST(EventLoop, ACallbackMayUnwatchAnotherWithinTheSameWait) {
    EventLoop loop;
    Pipe a;
    Pipe b;
    int runs = 0;
    EventLoop::WatchId second = 0;
    loop.watch(a.readEnd(), [&](short) {
        ++runs;
        loop.unwatch(second);
    });
    second = loop.watch(b.readEnd(), [&](short) { ++runs; });
    a.put();
    b.put();
    loop.wait(1.0);
    EXPECT_EQ(runs, 1);
}

// A wake with a signal taken as an event and a readable line together runs
// both callbacks, whether the signal came before the wait began or while it
// gathered its descriptors (here: as the line's descriptor is asked for,
// between the check for signals and the poll).
TEST(EventLoop, AWakeWithASignalAndAReadableLineRunsBothCallbacks) {
    for (const bool beforeTheWait : {true, false}) {
        SCOPED_TRACE(beforeTheWait ? "signal before the wait" : "signal as the wait begins");
        EventLoop loop;
        Pipe line;
        int hangUps = 0;
        int lineCallbacks = 0;
        bool raiseWhenAsked = !beforeTheWait;
        loop.onSignal(SIGHUP, [&] { ++hangUps; });
        loop.watchLine(
            [&] {
                if (raiseWhenAsked) ::raise(SIGHUP);
                raiseWhenAsked = false;
                return line.readEnd();
            },
            [&](short) {
                ++lineCallbacks;
                char byte;
                ASSERT_EQ(::read(line.readEnd(), &byte, 1), 1);
            });
        line.put();
        if (beforeTheWait) ::raise(SIGHUP);
        EXPECT_NE(loop.wait(5.0), EventLoop::WaitEnd::Deadline);
        EXPECT_EQ(hangUps, 1);
        EXPECT_EQ(lineCallbacks, 1);
        // Both were taken: the next wait waits its time.
        EXPECT_EQ(loop.wait(0.05), EventLoop::WaitEnd::Deadline);
        EXPECT_EQ(hangUps, 1);
        EXPECT_EQ(lineCallbacks, 1);
    }
}

TEST(EventLoop, ATerminatingSignalEndsTheWaitAtOnceAndTheHandlersAreGivenBack) {
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        {
            EventLoop loop;
            Later signal([&] { ::kill(::getpid(), signalNumber); });
            int status = 0;
            const double waited = secondsOf([&] {
                try {
                    loop.wait(WAIT_FOREVER);
                } catch (const EndProgram& end) {
                    status = end.exitStatus;
                }
            });
            EXPECT_EQ(status, 128 + signalNumber);
            EXPECT_LT(waited, 0.5);
            // It stays seen: every later wait ends the program too.
            EXPECT_THROW(loop.wait(0.0), EndProgram);
        }
        struct sigaction now {};
        sigaction(signalNumber, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
    }
}

// A long-running run that reopens its log on SIGHUP: the signal runs the
// callback in the wait and the run goes on; given back to ending the
// program, SIGHUP ends it again.
TEST(EventLoop, SighupAsAnEventRunsItsCallbackInsteadOfEndingTheProgram) {
    EventLoop loop;
    int reopened = 0;
    loop.onSignal(SIGHUP, [&] { ++reopened; });
    EventLoop::WaitEnd end = EventLoop::WaitEnd::Deadline;
    {
        Later hangUp([] { ::kill(::getpid(), SIGHUP); });
        EXPECT_LT(secondsOf([&] { end = loop.wait(WAIT_FOREVER); }), 0.5);
    }
    EXPECT_EQ(end, EventLoop::WaitEnd::Signal);
    EXPECT_EQ(reopened, 1);
    // Seen once: the next wait waits its time.
    EXPECT_EQ(loop.wait(0.05), EventLoop::WaitEnd::Deadline);
    // Two while nothing waits: one callback in the next wait, no system call
    // needed to see them.
    ::raise(SIGHUP);
    ::raise(SIGHUP);
    EXPECT_TRUE(loop.dispatchSignals());
    EXPECT_EQ(reopened, 2);

    loop.endProgramOn(SIGHUP);
    ::raise(SIGHUP);
    EXPECT_THROW(loop.wait(WAIT_FOREVER), EndProgram);
    EXPECT_EQ(reopened, 2);
}

// A second Ctrl-C while the first has not unwound: the last resort (the
// terminal put back) runs and the process leaves at once with 128 + signal.
TEST(EventLoopDeathTest, ASecondTerminatingSignalLeavesAtOnceAfterTheLastResort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            EventLoop loop;
            loop.setLastResort([] {
                [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, "last resort", 11);
            });
            ::raise(SIGINT);
            ::raise(SIGINT);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(128 + SIGINT), "last resort");
}

// The subcommands' console device idles in the loop.
TEST(HeadlessTerminal, RestsUntilTheDeadlineOrAWatchedDescriptor) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    {
        EventLoop loop;
        loop.watchLine([&] { return pipeEnds[0]; });
        HeadlessTerminal terminal(loop);
        const double rested = secondsOf([&] { terminal.idle(0.2); });
        EXPECT_GE(rested, 0.19);
        EXPECT_LT(rested, 1.0);
        ASSERT_EQ(write(pipeEnds[1], "x", 1), 1);
        EXPECT_LT(secondsOf([&] { terminal.idle(5.0); }), 0.5);
    }
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

TEST(HeadlessTerminal, ATerminatingSignalEndsTheNextIdleAndTheHandlersAreGivenBack) {
    for (const int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signalNumber);
        {
            EventLoop loop;
            HeadlessTerminal terminal(loop);
            std::raise(signalNumber);
            try {
                terminal.idle(WAIT_FOREVER);
                ADD_FAILURE() << "the idle hook returned after the signal";
            } catch (const EndProgram& end) {
                EXPECT_EQ(end.exitStatus, 128 + signalNumber);
            }
        }
        struct sigaction now {};
        sigaction(signalNumber, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
    }
}

// Ctrl-C while a row is being written to a reader that has fallen behind
// (a full pipe): the row is finished, and the next idle ends the program.
TEST(HeadlessTerminal, ASignalDuringABlockedWriteLetsTheWriteFinish) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const int full = fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(full, 0);
    {
        EventLoop loop;
        HeadlessTerminal terminal(loop);
        fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK);
        const std::string filler(static_cast<std::size_t>(full), 'x');
        ASSERT_EQ(write(pipeEnds[1], filler.data(), filler.size()), full);
        fcntl(pipeEnds[1], F_SETFL, 0);

        const pthread_t writer = pthread_self();
        std::thread reader([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            pthread_kill(writer, SIGINT);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Room for the row: the filler taken out again.
            std::string drained(static_cast<std::size_t>(full), '\0');
            std::size_t got = 0;
            while (got < drained.size()) {
                const ssize_t n = read(pipeEnds[0], drained.data() + got, drained.size() - got);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
        });
        const std::string row(100, 'r');
        const ssize_t written = write(pipeEnds[1], row.data(), row.size());
        const int error = errno;
        reader.join();
        EXPECT_EQ(written, static_cast<ssize_t>(row.size())) << std::strerror(error);
        EXPECT_THROW(terminal.idle(0.0), EndProgram);
    }
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

}  // namespace
}  // namespace kvtool
