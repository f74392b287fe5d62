// The headless terminal's idle hook: it rests until its deadline, wakes for a
// watched descriptor, and turns SIGINT and SIGTERM into the program's end.
#include "cli/headless_terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "core/control_flow.h"

namespace kvtool {
namespace {

double secondsOf(const std::function<void()>& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(HeadlessTerminal, RestsUntilTheDeadlineOrAWatchedDescriptor) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    {
        HeadlessTerminal terminal;
        terminal.watchDescriptor(pipeEnds[0]);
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
            HeadlessTerminal terminal;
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
        HeadlessTerminal terminal;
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
