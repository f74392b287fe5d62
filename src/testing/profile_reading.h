// What the benchmarks read back from the tools they run a program under:
// a whole file, whether a tool is there, callgrind's total of instructions
// and the total of an `strace -c` table.
#pragma once

#include <string>

namespace kvtool::testing {

// The file's text; empty when it cannot be read.
std::string readWholeFile(const std::string& path);

// `command --version` runs and succeeds.
bool toolAvailable(const char* command);

// The instructions of a callgrind run, from its output file; -1 without.
long long callgrindTotal(const std::string& path);

// The calls of an `strace -c` table's total line; -1 without.
long long straceTotal(const std::string& path);

}  // namespace kvtool::testing
