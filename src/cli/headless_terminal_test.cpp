// The headless terminal's idle hook: it rests until its deadline, wakes for a
// watched descriptor, and turns SIGINT and SIGTERM into the program's end.
#include "cli/headless_terminal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>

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

}  // namespace
}  // namespace kvtool
