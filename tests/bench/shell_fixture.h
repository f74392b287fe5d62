// A bench world for the program shell: the configuration file lives in a
// fresh temporary directory, and the program runs until it ends or until it
// waits for a key that the script never gives.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "app/program.h"
#include "testing/bench_world.h"
#include "testing/virtual_console.h"

namespace kvtool::testing {

// What a save writes after a start with no configuration file and no change.
inline constexpr const char* DEFAULT_CONFIG_TEXT =
    "0,135,161,7,2,0\r\n"
    "0,0,\"COM1:\",512,1,0,1,10.00064,128\r\n"
    "0,0,0,0,0,0\r\n"
    "0\r\n"
    "0,0,0,1,0,0\r\n";

inline constexpr const char* READ_FAILURE_TEXT =
    "Unable to read KVTOOL36.CFG file, press any key to continue";

class ShellBench : public ::testing::Test {
  protected:
    explicit ShellBench(EmulatorOptions options = {}) : world(std::move(options)) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kvtool36-shell-XXXXXX").string();
        directory_ = mkdtemp(pattern.data());
        configPath_ = directory_ / "KVTOOL36.CFG";
        world.session.configPath = configPath_.string();
    }
    ~ShellBench() override {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    // The exit status when the program ended; nothing when it was left waiting
    // for a key that no script gives.
    std::optional<int> runUntilIdle() {
        try {
            return runProgram(world.session);
        } catch (const IdleForever&) {
            return std::nullopt;
        }
    }

    void writeConfig(const std::string& text) {
        std::ofstream(configPath_, std::ios::binary) << text;
    }
    std::optional<std::string> configText() const {
        std::ifstream file(configPath_, std::ios::binary);
        if (!file) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    VirtualConsoleDevice& keys() { return world.device(); }
    const Screen& screen() const { return world.console.screen(); }

    BenchWorld world;
    std::filesystem::path directory_;
    std::filesystem::path configPath_;
};

}  // namespace kvtool::testing
