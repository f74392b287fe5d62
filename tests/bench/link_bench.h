// Helpers shared by the link's bench tests: an emulator with a fault, a step
// that must end in the error report and its restart, the report's rows.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/error_report.h"
#include "core/control_flow.h"
#include "testing/bench_world.h"
#include "testing/screen_script.h"
#include "testing/screen_text.h"
#include "testing/virtual_console.h"

namespace kvtool::testing {

inline constexpr const char* RESTART_PROMPT =
    " Press Q to restart.  (Your last-saved .CFG file will be read from the disk.)";

// An emulator with one reply fault.
inline EmulatorOptions withFault(ReplyFault fault) {
    EmulatorOptions options;
    options.faults.replies.push_back(fault);
    return options;
}

// Runs `step`, answering the report's prompt with Q; true when it ended in
// the restart.
inline bool endsInRestart(BenchWorld& world, const std::function<void()>& step) {
    ScreenScript script(world);
    script.answerBeforeKeyReads();
    script.when("Press Q to restart.", 0, {"Q"});
    try {
        runWithErrorReport(world.session, step);
    } catch (const RestartProgram&) {
        return true;
    }
    return false;
}

// The rows of the screen, trailing blanks removed, from the one that starts
// with `first` to the last row that is not blank (none when no row starts so).
inline std::vector<std::string> rowsFrom(const BenchWorld& world, const std::string& first) {
    std::vector<std::string> rows;
    for (int row = 1; row <= 25; ++row) {
        const std::string text = trimmedRow(world.console.screen(), row);
        if (rows.empty() && text.rfind(first, 0) != 0) continue;
        rows.push_back(text);
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
}

}  // namespace kvtool::testing
