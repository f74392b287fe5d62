// Helpers for the bench tests of the working screens: a script that reacts to
// what the screen shows (keeping a copy of the screen at each step), a limit
// on virtual time so that a screen that never shows what a step waits for
// fails instead of running for ever, and searches in the bytes on the wire.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/error_report.h"
#include "console/screen.h"
#include "core/control_flow.h"
#include "testing/bench_world.h"
#include "testing/screen_assertions.h"
#include "testing/screen_script.h"
#include "testing/screen_text.h"
#include "testing/virtual_clock.h"
#include "testing/virtual_console.h"

namespace kvtool::testing {

using Bytes = std::vector<std::uint8_t>;
// The status line from column 57 holds exactly `text` (trailing blanks aside).
inline ScreenTest statusIs(std::string text) {
    return [text = std::move(text)](const Screen& screen) {
        std::string status = textOf(screen, SCREEN_ROWS, 57, 24);
        status.erase(status.find_last_not_of(' ') + 1);
        return status == text;
    };
}

// Runs a screen (or any step of the program) under the script. Fails the test
// when the step throws a world's stop (no event left, time limit, a restart)
// or when steps are left; shows the screen then.
inline void runScripted(BenchWorld& world, const ScreenScript& script,
                        const std::function<void()>& step) {
    try {
        runWithErrorReport(world.session, step);
    } catch (const IdleForever&) {
        ADD_FAILURE() << "the program waits for a key that no step gives; pending step: "
                      << script.pendingStep() << "\n"
                      << screenDump(world.console.screen());
        return;
    } catch (const VirtualTimeLimit&) {
        ADD_FAILURE() << "virtual time limit passed; pending step: " << script.pendingStep() << "\n"
                      << screenDump(world.console.screen());
        return;
    } catch (const RestartProgram&) {
        ADD_FAILURE() << "the step ended in a restart; pending step: " << script.pendingStep()
                      << "\n"
                      << screenDump(world.console.screen());
        return;
    }
    EXPECT_TRUE(script.finished()) << "pending step: " << script.pendingStep() << "\n"
                                   << screenDump(world.console.screen());
}

// True when the step ended in the error report's restart (the script answers
// the prompt with Q).
inline bool endsInErrorReport(BenchWorld& world, ScreenScript& script,
                              const std::function<void()>& step) {
    script.when("Press Q to restart.", 0, {"Q"});
    try {
        runWithErrorReport(world.session, step);
    } catch (const RestartProgram&) {
        return true;
    } catch (const IdleForever&) {
    } catch (const VirtualTimeLimit&) {
    }
    ADD_FAILURE() << "no error report; pending step: " << script.pendingStep() << "\n"
                  << screenDump(world.console.screen());
    return false;
}

// Lets the bytes on their way reach the emulator (a frame that reads no reply
// is still on the line when its sender returns).
inline void letTheLineSettle(BenchWorld& world, double seconds = 0.05) {
    world.clock.advance(seconds);
    world.port.bytesWaiting();
}

// The host's bytes sent from `from` to `to` (virtual times).
inline Bytes hostBytesBetween(const BenchWorld& world, double from, double to) {
    Bytes bytes;
    for (const WireEntry& entry : world.port.wireLog()) {
        if (entry.direction == WireDirection::HostToModule && entry.time >= from &&
            entry.time <= to) {
            bytes.push_back(entry.byte);
        }
    }
    return bytes;
}

// Where `needle` first stands in `bytes` at or after `from`; nothing if not.
inline std::optional<std::size_t> findBytes(const Bytes& bytes, const Bytes& needle,
                                            std::size_t from = 0) {
    if (needle.empty() || bytes.size() < needle.size() || from > bytes.size() - needle.size()) {
        return std::nullopt;
    }
    const auto at = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                                needle.begin(), needle.end());
    if (at == bytes.end()) return std::nullopt;
    return static_cast<std::size_t>(at - bytes.begin());
}

// The command frame of a token and an argument.
inline Bytes frame(int token, int argument) {
    return {static_cast<std::uint8_t>(token), static_cast<std::uint8_t>(argument),
            static_cast<std::uint8_t>((token + argument) & 0xFF)};
}

inline Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// How often a frame was sent.
inline int countFrames(const Bytes& bytes, const Bytes& needle) {
    int count = 0;
    for (std::optional<std::size_t> at = findBytes(bytes, needle); at;
         at = findBytes(bytes, needle, *at + needle.size())) {
        ++count;
    }
    return count;
}

// The host's bytes after `mark`, read as a run of command frames (for steps
// that send nothing but frames). Fails the test when a triple is no frame.
inline std::vector<std::pair<int, int>> framesOf(const Bytes& bytes) {
    std::vector<std::pair<int, int>> frames;
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
        EXPECT_EQ((bytes[i] + bytes[i + 1]) & 0xFF, bytes[i + 2]) << "no frame at byte " << i;
        frames.emplace_back(bytes[i], bytes[i + 1]);
    }
    EXPECT_EQ(bytes.size() % 3, 0u) << "bytes left over after the frames";
    return frames;
}

// Command frames as (token, argument) pairs, the form framesOf gives.
using Frames = std::vector<std::pair<int, int>>;

// The keys of a typed entry and its Enter.
inline std::vector<std::string> typed(const std::string& entry) {
    std::vector<std::string> keys;
    for (char c : entry) keys.emplace_back(1, c);
    keys.emplace_back(KEY_ENTER);
    return keys;
}

// Row 25 exactly `text` (trailing blanks aside).
inline ScreenTest statusRowIs(std::string text) {
    return [text = std::move(text)](const Screen& screen) {
        return rowMismatch(screen, SCREEN_ROWS, text).empty();
    };
}

// Text placed in an otherwise blank 80-column row, for expected rows.
class RowText {
  public:
    RowText& at(int column, const std::string& text) {
        row_.replace(static_cast<std::size_t>(column - 1), text.size(), text);
        return *this;
    }
    std::string str() const {
        std::string trimmed = row_;
        trimmed.erase(trimmed.find_last_not_of(' ') + 1);
        return trimmed;
    }

  private:
    std::string row_ = std::string(SCREEN_COLUMNS, ' ');
};

}  // namespace kvtool::testing
