/*
 * Builds the list of serial ports from directory entries and formats it as text. The device
 * directory is read once and filtered by prefix, with the kernel's UART information consulted for
 * ttyS names only; the two link folders are then appended, each link resolved to its device. File
 * system queries report through error codes, so a missing directory gives an empty part of the
 * list and not an exception.
 */
#include "link/port_list.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string_view>
#include <system_error>

namespace kvtool {

namespace {

namespace fs = std::filesystem;

// "ttyUSB10" after "ttyUSB9": the name's prefix, then its number.
bool numberOrder(const std::string& a, const std::string& b) {
    // Walks back over the trailing digits: "ttyUSB10" becomes {"ttyUSB", 10}, which sorts after
    // {"ttyUSB", 9}, where plain text order would put it first. A name without digits gets -1 and
    // so comes before number 0.
    const auto split = [](const std::string& name) {
        std::size_t digits = name.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
        const std::string number = name.substr(digits);
        return std::pair{name.substr(0, digits), number.empty() ? -1L : std::stol(number)};
    };
    return split(a) < split(b);
}

// A directory that can't be opened yields no names, and an error on the way ends the walk with the
// names read so far. The order is whatever the file system gives, so callers sort.
std::vector<std::string> namesIn(const fs::path& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

// A number follows the prefix, and nothing else: ttyS0, not ttyS0.lock.
bool isNumbered(const std::string& name, std::string_view prefix) {
    // The length test matters: for a bare "ttyUSB" the digit check below would run over an empty
    // range and succeed.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// Without the kernel's view every ttyS counts; with it, those whose type is
// not 0 (no UART found).
bool hasUart(const PortListPlaces& places, const std::string& name) {
    std::error_code error;
    if (!fs::is_directory(places.sysTty, error)) return true;
    std::ifstream type(places.sysTty / name / "type");
    int code = 0;
    // A missing or unreadable type file fails the extraction and counts as no UART, the same as a
    // 0.
    return static_cast<bool>(type >> code) && code != 0;
}

void addLinks(const PortListPlaces& places, const char* folder,
              std::vector<SerialDeviceEntry>& entries) {
    const fs::path directory = places.dev / "serial" / folder;
    std::vector<std::string> names = namesIn(directory);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const fs::path link = directory / name;
        SerialDeviceEntry entry;
        entry.path = link.string();
        std::error_code error;
        // canonical follows the whole chain and needs the final device to exist. When it fails,
        // the link's own text is kept instead, which may be relative, such as ../../ttyUSB9.
        const fs::path target = fs::canonical(link, error);
        if (error) {
            entry.dangling = true;
            entry.target = fs::read_symlink(link, error).string();
        } else {
            entry.target = target.string();
        }
        entries.push_back(std::move(entry));
    }
}

}  // namespace

std::vector<SerialDeviceEntry> listSerialPorts(const PortListPlaces& places) {
    std::vector<SerialDeviceEntry> entries;
    const std::vector<std::string> names = namesIn(places.dev);
    // One pass for each prefix keeps this group order, which is not alphabetical. No name fits two
    // groups, since digits must follow the prefix directly.
    for (const char* prefix : {"ttyS", "ttyUSB", "ttyACM"}) {
        std::vector<std::string> found;
        for (const std::string& name : names) {
            if (!isNumbered(name, prefix)) continue;
            if (std::string_view(prefix) == "ttyS" && !hasUart(places, name)) continue;
            found.push_back(name);
        }
        std::sort(found.begin(), found.end(), numberOrder);
        for (const std::string& name : found) entries.push_back({(places.dev / name).string(), {}});
    }
    addLinks(places, "by-id", entries);
    addLinks(places, "by-path", entries);
    return entries;
}

std::string portListText(const std::vector<SerialDeviceEntry>& entries) {
    if (entries.empty()) return "no serial ports found\n";
    std::string text;
    for (const SerialDeviceEntry& entry : entries) {
        text += entry.path;
        // A device has no target, so its line is the path alone.
        if (!entry.target.empty()) {
            text += " -> ";
            text += entry.target;
            if (entry.dangling) text += " (missing)";
        }
        text += '\n';
    }
    return text;
}

}  // namespace kvtool
