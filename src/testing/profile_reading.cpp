/*
 * Checks through the shell whether a tool runs, and pulls single totals out of the text reports
 * that profiling tools leave behind. Both parsers load the report with readWholeFile() and scan it
 * line by line, so an unreadable file looks like an empty one and ends in their -1.
 */
#include "testing/profile_reading.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace kvtool::testing {

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool toolAvailable(const char* command) {
    const std::string probe = std::string(command) + " --version >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

long long callgrindTotal(const std::string& path) {
    std::istringstream in(readWholeFile(path));
    std::string line;
    while (std::getline(in, line)) {
        for (const char* key : {"summary: ", "totals: "}) {
            // rfind() from position 0 matches only at the line's start. The first line with either
            // key decides, and atoll() stops after its first number: "summary: 1200 34" gives
            // 1200.
            if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
        }
    }
    return -1;
}

long long straceTotal(const std::string& path) {
    std::istringstream in(readWholeFile(path));
    std::string line;
    long long total = -1;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        // A later line that ends in "total" replaces an earlier one, so the last such line
        // decides.
        if (words.size() >= 4 && words.back() == "total") {
            // % time, seconds, usecs/call, calls[, errors], total
            total = std::atoll(words[words.size() == 5 ? 2 : 3].c_str());
        }
    }
    return total;
}

}  // namespace kvtool::testing
