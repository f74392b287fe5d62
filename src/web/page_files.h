// The dashboard's page, built into the program from src/web/page/ (CMake
// embeds the files); nothing is read from disk at run time.
#pragma once

#include <cstddef>
#include <string_view>

namespace kvtool {

struct PageFile {
    std::string_view path;  // as requested, "/" for the page itself
    std::string_view contentType;
    std::string_view content;
};

// The file served at `path`, or nullptr.
const PageFile* findPageFile(std::string_view path);

}  // namespace kvtool
