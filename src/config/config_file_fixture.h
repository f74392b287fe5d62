// A fresh directory for one test's configuration files, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

namespace kvtool::testing {

// Each object owns its own directory. Copying is deleted because two owners would both remove it.
class ConfigDirectory {
  public:
    ConfigDirectory() {
        // mkdtemp replaces the six X in place, so it needs a writable string, which then holds the
        // real name.
        std::string pattern = (std::filesystem::temp_directory_path() / "kvtool-config-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot create a temporary directory";
        }
        root_ = pattern;
    }
    ConfigDirectory(const ConfigDirectory&) = delete;
    ConfigDirectory& operator=(const ConfigDirectory&) = delete;
    ~ConfigDirectory() {
        // With an error_code, remove_all reports a failed removal instead of throwing, which in a
        // destructor would end the test program.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string path(std::string_view name) const { return (root_ / name).string(); }

    // Binary mode and the explicit length keep NUL and CR LF bytes as given; an existing file is
    // replaced.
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
