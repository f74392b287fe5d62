// A soak in virtual time: hours of live readings with a checksum comparison
// after each hour, and a scan after each comparison (stopped by a key, or run
// until the receive buffer is nearly full), with the end checks' comparison.
// The program's heap must stay flat, every comparison must agree, every byte
// the module sent must have reached the receive buffer, and the buffer must
// never overflow.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <iostream>
#include <optional>
#include <string>

#if !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#endif

#include "console/console.h"
#include "shell_fixture.h"
#include "testing/screen_text.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator replaces malloc's and counts for itself.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kvtool::testing {
namespace {

// Bytes the program holds on the heap now.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    // Small blocks in the arena and the large ones malloc maps on their own.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// The error report, or a screen the operator did not expect.
struct SoakStopped {
    std::string why;
};

constexpr double LIVE_SECONDS = 3600.0;
constexpr int CYCLES = 8;
constexpr float SCANS_BEFORE_KEY = 20.0f;

// The operator of the soak: reads the screen at every idle of the program and
// presses the next key of the cycle: an hour on the live screen, K, N, Enter,
// the scan, the table, Esc; after the last cycle Esc to the menu and out.
class SoakOperator : public VirtualEventSource {
  public:
    explicit SoakOperator(BenchWorld& world) : world_(world) {
        world_.clock.addSource(this);
        liveUntil_ = world_.clock.now();
    }
    ~SoakOperator() override { world_.clock.removeSource(this); }
    SoakOperator(const SoakOperator&) = delete;
    SoakOperator& operator=(const SoakOperator&) = delete;

    // What the soak saw (counted from the clock's idle hook).
    mutable int cycles = 0;
    mutable int checksumsOk = 0;           // K on the live screen
    mutable int scansCheckedOk = 0;        // end checks that compared the checksum
    mutable int scansWithoutEndToken = 0;  // end checks that found the scan cut short
    mutable int bufferFullStops = 0;
    mutable std::optional<std::size_t> heapAfterFirstCycle;
    mutable std::optional<std::size_t> heapAfterLastCycle;

    std::optional<double> nextEventAfter(double now) const override {
        if (world_.device().keysLeft() != 0) return std::nullopt;
        // Through the live hour nothing needs the screen; an error report
        // waits for its key and is seen at the end of the hour.
        if (phase_ == Phase::Live && now < liveUntil_) return liveUntil_;
        const Screen& screen = world_.console.screen();
        const auto showing = [&](const char* text) { return findText(screen, text).has_value(); };
        if (showing("Press Q to restart."))
            throw SoakStopped{"error report\n" + screenDump(screen)};
        const bool live = showing("SPACE=MAX-MIN, M=command Menu");
        const bool configuration = showing("SCANNING  CONFIGURATION");
        switch (phase_) {
            case Phase::Live:
                if (showing("SERIAL COMMUNICATION  MENU"))
                    return press(now, std::string(KEY_ENTER));
                if (!live) return std::nullopt;
                if (cycles == CYCLES) return press(now, std::string(KEY_ESC), Phase::Leaving);
                if (now < liveUntil_) return liveUntil_;
                return press(now, "K", Phase::AwaitChecksum);
            case Phase::AwaitChecksum:
                if (!live || !showing("Checksum ok ")) return std::nullopt;
                ++checksumsOk;
                return press(now, "N", Phase::EnterScan);
            case Phase::EnterScan:
                if (!configuration) return std::nullopt;
                stopPressed_ = false;
                return press(now, std::string(KEY_ENTER), Phase::Scanning);
            case Phase::Scanning:
                return whileScanning(now, screen, configuration);
            case Phase::BackToLive:
                if (!live) return std::nullopt;
                liveUntil_ = now + LIVE_SECONDS;
                phase_ = Phase::Live;
                return now + VirtualClock::MIN_IDLE_STEP;
            case Phase::Leaving:
                if (showing("SERIAL COMMUNICATION  MENU")) return press(now, std::string(KEY_ESC));
                if (showing("SAVE CONFIGURATION DATA ? (Y/N) ")) return press(now, "N");
                if (showing("EXIT PROGRAM ? (Y/N) ")) return press(now, "Y");
                return std::nullopt;
        }
        return std::nullopt;
    }

  private:
    enum class Phase { Live, AwaitChecksum, EnterScan, Scanning, BackToLive, Leaving };

    // Every other scan runs until the receive buffer is nearly full.
    bool stopByKey() const { return cycles % 2 == 0; }

    std::optional<double> press(double now, std::string key) const {
        world_.device().pressKey(std::move(key));
        return now + VirtualClock::MIN_IDLE_STEP;
    }
    std::optional<double> press(double now, std::string key, Phase next) const {
        phase_ = next;
        return press(now, std::move(key));
    }

    std::optional<double> whileScanning(double now, const Screen& screen,
                                        bool configuration) const {
        const auto showing = [&](const char* text) { return findText(screen, text).has_value(); };
        if (showing("Buffer full. Press space to continue")) {
            ++bufferFullStops;
            return press(now, " ");
        }
        if (showing("Scans completed")) {
            if (stopPressed_ || !stopByKey() || world_.state().scansCompleted < SCANS_BEFORE_KEY) {
                return std::nullopt;
            }
            stopPressed_ = true;
            return press(now, " ");
        }
        if (showing("Press any key to continue, ESC to quit")) {
            inTable_ = true;
            return press(now, " ");
        }
        if (showing("No end scan token, press any key to continue") ||
            showing("Last scan was incomplete, press any key to continue")) {
            endFault_ = true;
            return press(now, " ");
        }
        if (!configuration || !inTable_) return std::nullopt;
        // Back from the table: the end checks compared the checksum unless
        // they found the scan cut short.
        ++(endFault_ ? scansWithoutEndToken : scansCheckedOk);
        inTable_ = false;
        endFault_ = false;
        ++cycles;
        if (cycles == 1) heapAfterFirstCycle = heapInUse();
        if (cycles == CYCLES) heapAfterLastCycle = heapInUse();
        return press(now, std::string(KEY_ESC), Phase::BackToLive);
    }

    BenchWorld& world_;
    mutable Phase phase_ = Phase::Live;
    mutable double liveUntil_ = 0.0;
    mutable bool stopPressed_ = false;
    mutable bool inTable_ = false;
    mutable bool endFault_ = false;
};

class SoakBench : public ShellBench {
  protected:
    SoakBench() {
        // Scan channel 0 over the codes 0..2, a normal scan every second.
        writeConfig(
            "0,135,161,7,2,0\r\n"
            "0,0,\"COM1:\",512,1,0,1,10.00064,128\r\n"
            "2,16,16,16,16,16\r\n"
            "0\r\n"
            "0,0,0,1,1,0\r\n");
        world.port.keepWireLog(false);
    }
};

TEST_F(SoakBench, HoursOfReadingsAndScansKeepTheHeapFlatAndEveryByteAndChecksum) {
    const auto wallStart = std::chrono::steady_clock::now();
    const double virtualStart = world.clock.now();
    SoakOperator soak(world);
    try {
        EXPECT_EQ(runProgram(world.session), 0);
    } catch (const SoakStopped& stopped) {
        FAIL() << "after " << soak.cycles << " cycles: " << stopped.why;
    } catch (const IdleForever&) {
        FAIL() << "after " << soak.cycles << " cycles, waiting for nothing:\n"
               << screenDump(screen());
    }
    const double wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const ModuleByteCounts& bytes = world.port.moduleByteCounts();
    std::cout << "soak: " << (world.clock.now() - virtualStart) / 3600.0 << " virtual hours, "
              << wallSeconds << " s wall time, " << bytes.sent << " module bytes, heap "
              << soak.heapAfterFirstCycle.value_or(0) << " -> "
              << soak.heapAfterLastCycle.value_or(0)
              << " bytes; checksums compared: " << soak.checksumsOk << " on the live screen, "
              << soak.scansCheckedOk << " after a scan; " << soak.scansWithoutEndToken
              << " scans cut short\n";

    EXPECT_EQ(soak.cycles, CYCLES);
    EXPECT_EQ(soak.checksumsOk, CYCLES) << "one comparison after every live hour";
    EXPECT_EQ(soak.bufferFullStops, CYCLES / 2) << "every other scan fills the buffer";
    EXPECT_EQ(soak.scansCheckedOk, CYCLES / 2)
        << "every scan stopped by a key ends with a checksum comparison";
    EXPECT_EQ(soak.scansWithoutEndToken, CYCLES / 2)
        << "a scan cancelled for a full buffer ends without the end token";

    EXPECT_GT(bytes.sent, 100'000u);
    EXPECT_EQ(bytes.received, bytes.sent) << "every byte the module sent reached the buffer";
    EXPECT_EQ(bytes.lostFull, 0u);
    EXPECT_EQ(bytes.lostClosed, 0u);
    EXPECT_EQ(bytes.resampled, 0u);

    ASSERT_TRUE(soak.heapAfterFirstCycle && soak.heapAfterLastCycle);
    constexpr std::size_t HEAP_SLACK = 64 * 1024;
    EXPECT_LE(*soak.heapAfterLastCycle, *soak.heapAfterFirstCycle + HEAP_SLACK)
        << "the heap grew from the first cycle to the last";
}

}  // namespace
}  // namespace kvtool::testing
