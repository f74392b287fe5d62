// Test helpers for the configuration: a fresh directory for one test's files,
// removed afterwards; the file a start without one saves; the settings a
// failed read leaves.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include "core/session_state.h"

namespace kvtool::testing {

// What a save writes after a start with no configuration file and no change.
inline const std::string DEFAULT_CONFIG_FILE =
    "0,135,161,7,2,0\r\n"
    "0,0,\"COM1:\",512,1,0,1,10.00064,128\r\n"
    "0,0,0,0,0,0\r\n"
    "0\r\n"
    "0,0,0,1,0,0\r\n";

// The read-failure defaults, after the derived steps have run.
inline void expectReadFailureDefaults(const SessionState& state) {
    EXPECT_EQ(state.portName, "COM1:");
    EXPECT_EQ(state.channel, 7);
    EXPECT_EQ(state.inputBufferSize, 512);
    EXPECT_EQ(state.filterIndex, 2);
    EXPECT_FLOAT_EQ(state.filterDelay, 0.036f);
    EXPECT_EQ(state.gain, 1);
    EXPECT_EQ(state.averagingFactor, 1.0f);
    EXPECT_FLOAT_EQ(state.sampleRate, 10.00064f);
    EXPECT_EQ(state.wordLengthFlag, WORD_LENGTH_24_FLAG);
    EXPECT_EQ(state.bytesPerConversion, 3);
    EXPECT_EQ(state.wordBits, 24);
    EXPECT_EQ(state.scanInterval, 1.0);
}

class ConfigDirectory {
  public:
    ConfigDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kvtool-config-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot create a temporary directory";
        }
        root_ = pattern;
    }
    ConfigDirectory(const ConfigDirectory&) = delete;
    ConfigDirectory& operator=(const ConfigDirectory&) = delete;
    ~ConfigDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string path(std::string_view name) const { return (root_ / name).string(); }

    void write(std::string_view name, std::string_view content) const {
        std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }

    std::string read(std::string_view name) const {
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The names in the directory, hidden ones included.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

  private:
    std::filesystem::path root_;
};

}  // namespace kvtool::testing
