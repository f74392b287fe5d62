// A keyboard monkey in virtual time: the whole program against the emulator
// under a long stream of random keys from a fixed seed, on every screen it can
// reach (the menus, the live screen, the entries, the scanning screens and the
// scans, the error report, the exit dialogue). Nothing may crash or hang, the
// module must never see a byte it cannot take, and afterwards the program must
// still start from the file it saved, reach the live screen and read.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_text.h"
#include "console/console.h"
#include "core/session_state.h"
#include "shell_fixture.h"
#include "testing/screen_script.h"
#include "testing/screen_text.h"

namespace kvtool::testing {
namespace {

// Thrown from the idle hook once the monkey has pressed all its keys.
struct MonkeyFinished {};

// Thrown when a pressed key has waited this long without the program taking
// it: a screen that no longer reads its keyboard.
struct KeyNeverTaken {
    double since = 0.0;
};
constexpr double KEY_TAKEN_WITHIN_SECONDS = 3600.0;

// The screens the monkey must have pressed keys on, each known by a text only
// it shows.
struct ScreenMark {
    const char* name;
    const char* text;
};
constexpr std::array<ScreenMark, 12> SCREENS = {{
    {"serial communication menu", "SERIAL COMMUNICATION  MENU"},
    {"serial check", "BYTES SENT"},
    {"live reading screen", "SPACE=MAX-MIN, M=command Menu"},
    {"command menu", "COMMAND  MENU"},
    {"DAC dialogue", "Enter Dac number"},
    {"numeric entry asking again", "Redo from start"},
    {"scanning configuration", "SCANNING  CONFIGURATION"},
    {"scan interval entry", "Enter scan interval"},
    {"scan progress", "Scans completed"},
    {"scan table", "Press any key to continue, ESC to quit"},
    {"error report", "Press Q to restart."},
    {"exit dialogue", "EXIT PROGRAM ? (Y/N) "},
}};

// Presses one random key (or a long line of digits) whenever the program has
// taken the one before and the next key is due, at random gaps of virtual
// time so that readings, waits and scans get time to run between keys. Where
// pure chance would almost never get on (a valid scan interval, the Enter that
// starts a scan), it types what an operator would, now and then.
class KeyboardMonkey : public VirtualEventSource {
  public:
    KeyboardMonkey(BenchWorld& world, std::uint32_t seed, std::size_t keys)
        : world_(world), random_(seed), keysToPress_(keys) {
        world_.clock.addSource(this);
        world_.device().addScreenScript(this);
        nextKeyAt_ = world_.clock.now();
    }
    ~KeyboardMonkey() override {
        world_.device().removeScreenScript(this);
        world_.clock.removeSource(this);
    }
    KeyboardMonkey(const KeyboardMonkey&) = delete;
    KeyboardMonkey& operator=(const KeyboardMonkey&) = delete;

    std::size_t keysPressed() const { return pressed_; }
    // Keys pressed while each of SCREENS was shown.
    const std::array<std::size_t, SCREENS.size()>& keysOnScreens() const { return onScreen_; }

    std::optional<double> nextEventAfter(double now) const override {
        if (world_.device().keysLeft() != 0) {
            if (now - pressedAt_ > KEY_TAKEN_WITHIN_SECONDS) throw KeyNeverTaken{pressedAt_};
            return std::nullopt;
        }
        if (pressed_ >= keysToPress_) throw MonkeyFinished{};
        if (now < nextKeyAt_) return nextKeyAt_;
        const Screen& screen = world_.console.screen();
        for (std::size_t i = 0; i < SCREENS.size(); ++i) {
            if (findText(screen, SCREENS[i].text)) ++onScreen_[i];
        }
        pressNext(screen);
        pressedAt_ = now;
        nextKeyAt_ = now + gap();
        return now + VirtualClock::MIN_IDLE_STEP;
    }

  private:
    int pick(std::size_t below) const {
        return std::uniform_int_distribution<int>(0, static_cast<int>(below) - 1)(random_);
    }
    void press(std::string key) const {
        world_.device().pressKey(std::move(key));
        ++pressed_;
    }
    void typeLine(std::string_view text) const {
        for (char c : text) press(std::string(1, c));
        press(std::string(KEY_ENTER));
    }
    // Mostly quick typing, now and then a pause long enough for a scan or a
    // stretch of live readings.
    double gap() const {
        const int kind = pick(100);
        if (kind < 80) return 0.05 + pick(100) * 0.01;
        if (kind < 97) return 2.0 + pick(20);
        return 30.0 + pick(300);
    }
    void pressNext(const Screen& screen) const {
        static const std::string LETTERS = "ABCDEFGKMNOPQRSTUVWZYabcdefgkmnopqrstuvwzyHIJLX";
        static const std::string OTHERS = ".-+E,e ";
        static const std::array<const char*, 6> INTERVALS = {"0.5", "1", "2.5", "5", "10", "60"};
        // Arrows, Home, End, PgUp, PgDn, Insert, Delete and F1..F10.
        static const std::array<unsigned char, 20> SCAN_CODES = {
            72, 80, 75, 77, 71, 79, 73, 81, 82, 83, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68};
        if (findText(screen, "Enter scan interval") && pick(2) == 0) {
            typeLine(INTERVALS[static_cast<std::size_t>(pick(INTERVALS.size()))]);
            return;
        }
        if (findText(screen, "SCANNING  CONFIGURATION") && pick(5) == 0) {
            press(std::string(KEY_ENTER));
            return;
        }
        const int kind = pick(1000);
        if (kind < 340) {
            press(std::string(1, LETTERS[static_cast<std::size_t>(pick(LETTERS.size()))]));
        } else if (kind < 560) {
            press(std::string(1, static_cast<char>('0' + pick(10))));
        } else if (kind < 670) {
            press(std::string(KEY_ENTER));
        } else if (kind < 760) {
            press(std::string(KEY_ESC));
        } else if (kind < 810) {
            press(std::string(KEY_BACKSPACE));
        } else if (kind < 880) {
            press(scanCodeKey(SCAN_CODES[static_cast<std::size_t>(pick(SCAN_CODES.size()))]));
        } else if (kind < 930) {
            press(std::string(1, OTHERS[static_cast<std::size_t>(pick(OTHERS.size()))]));
        } else if (kind < 997) {
            press(pick(2) == 0 ? "Y" : "N");
        } else {
            // A long line of digits, longer than some entries take, then Enter.
            std::string digits;
            const int length = 20 + pick(100);
            for (int i = 0; i < length; ++i) digits += static_cast<char>('0' + pick(10));
            typeLine(digits);
        }
    }

    BenchWorld& world_;
    mutable std::mt19937 random_;
    std::size_t keysToPress_;
    mutable std::size_t pressed_ = 0;
    mutable double nextKeyAt_ = 0.0;
    mutable double pressedAt_ = 0.0;
    mutable std::array<std::size_t, SCREENS.size()> onScreen_{};
};

constexpr std::size_t MONKEY_KEYS = 100'000;

using KeyboardMonkeyBench = ShellBench;

TEST_F(KeyboardMonkeyBench, RandomKeysOnEveryScreenLeaveAProgramThatStillReads) {
    const auto wallStart = std::chrono::steady_clock::now();
    int programEnds = 0;
    {
        KeyboardMonkey monkey(world, 20261224, MONKEY_KEYS);
        try {
            for (;;) {
                // The exit dialogue's yes ends the program: start it again,
                // from the file it may just have saved.
                ASSERT_EQ(runProgram(world.session), 0) << screenDump(screen());
                ++programEnds;
            }
        } catch (const MonkeyFinished&) {
        } catch (const KeyNeverTaken& hang) {
            FAIL() << "a key pressed at " << hang.since << " s was never taken:\n"
                   << screenDump(screen());
        } catch (const IdleForever&) {
            FAIL() << "the program waits for nothing:\n" << screenDump(screen());
        }
        EXPECT_GE(monkey.keysPressed(), MONKEY_KEYS);
        const double wallSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        std::cout << "monkey: " << monkey.keysPressed() << " keys, " << programEnds
                  << " program ends, " << world.clock.now() / 3600.0 << " virtual hours, "
                  << wallSeconds << " s wall time\n";
        for (std::size_t i = 0; i < SCREENS.size(); ++i) {
            std::cout << "  " << monkey.keysOnScreens()[i] << " keys on the " << SCREENS[i].name
                      << "\n";
            EXPECT_GT(monkey.keysOnScreens()[i], 0u) << "no key on the " << SCREENS[i].name;
        }
    }

    // The file the program last saved reads back through its own reader and
    // is written again the same.
    const std::optional<std::string> saved = configText();
    ASSERT_TRUE(saved) << "the monkey never saved the configuration";
    SessionState readBack;
    initialiseSessionState(readBack);
    ASSERT_TRUE(readConfiguration(*saved, readBack)) << *saved;
    EXPECT_EQ(formatConfiguration(readBack), *saved);

    // A fresh start from that file reaches the live screen and reads, with a
    // receive buffer large enough for any reading the monkey set up.
    world.port.close();
    ScreenScript script(world, 2 * 86400.0);
    script.when(shows("SERIAL COMMUNICATION  MENU", 6), {"3"}, "the menu")
        .when(shows("? "), {"5", "1", "2", std::string(KEY_ENTER)}, "the buffer size entry")
        .when(shows("512  bytes", 14), {std::string(KEY_ENTER)}, "the menu with 512 bytes")
        .when(shows("Chan="), {std::string(KEY_ESC)}, "a live reading")
        .when(shows("SERIAL COMMUNICATION  MENU", 6), {std::string(KEY_ESC)}, "back in the menu")
        .when(shows("SAVE CONFIGURATION DATA ? (Y/N) "), {"N"}, "the save question")
        .when(shows("EXIT PROGRAM ? (Y/N) "), {"Y"}, "the exit question");
    try {
        EXPECT_EQ(runProgram(world.session), 0);
    } catch (const VirtualTimeLimit&) {
        ADD_FAILURE() << "waiting for " << script.pendingStep() << ":\n" << screenDump(screen());
    } catch (const IdleForever&) {
        ADD_FAILURE() << "stuck before " << script.pendingStep() << ":\n" << screenDump(screen());
    }
    EXPECT_TRUE(script.finished()) << script.pendingStep();

    // Through the monkey's keys and the fresh start alike.
    EXPECT_EQ(world.emulator.protocolViolations(), 0);
    for (const std::string& note : world.emulator.protocolViolationNotes()) {
        ADD_FAILURE() << "protocol violation at " << note;
    }
}

}  // namespace
}  // namespace kvtool::testing
