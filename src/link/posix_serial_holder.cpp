/*
 * Finds another process that keeps a character device busy and returns its name and PID as text.
 * The kernel's lock table is searched first; the descriptors under /proc are walked only when no
 * lock matches. Both searches pass over the calling process and any entry they cannot read or
 * parse, so a failed search yields an empty result, not an error.
 */
#include "link/posix_serial_holder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kvtool {

namespace {

// A process that exits before its name is read leaves the name empty, and the PID alone is
// returned, as in "PID 4242".
std::string processName(long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? "PID " + std::to_string(pid) : name + ", PID " + std::to_string(pid);
}

// A lock on the device's node in the system's lock table, e.g.
// "1: FLOCK  ADVISORY  WRITE 4242 00:05:117 0 EOF" (the node's file system
// as hexadecimal major:minor, then its inode). Waiting locks ("->") hold
// nothing.
std::optional<long> lockHolder(const struct stat& node, long self) {
    std::ifstream table("/proc/locks");
    std::string line;
    while (std::getline(table, line)) {
        if (line.find("->") != std::string::npos) continue;
        std::istringstream fields(line);
        std::string id, type, mode, access, where;
        long pid = 0;
        if (!(fields >> id >> type >> mode >> access >> pid >> where)) continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
        // A lock belongs to a file, so the match is on the node's file system and inode, not on
        // the device number that openHolder compares.
        if (major == ::major(node.st_dev) && minor == ::minor(node.st_dev) &&
            inode == node.st_ino && pid > 0 && pid != self) {
            return pid;
        }
    }
    return std::nullopt;
}

// A process that has the device open, among those whose descriptors this
// user may look at.
std::optional<long> openHolder(const struct stat& node, long self) {
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return std::nullopt;
    std::optional<long> holder;
    while (!holder) {
        const dirent* process = ::readdir(processes);
        if (process == nullptr) break;
        char* end = nullptr;
        const long pid = std::strtol(process->d_name, &end, 10);
        // Only all-digit names are processes: "4242" is parsed to its end, while "self" stops at
        // the "s" and is skipped.
        if (*end != '\0' || pid <= 0 || pid == self) continue;
        const std::string fdFolder = "/proc/" + std::string(process->d_name) + "/fd";
        DIR* descriptors = ::opendir(fdFolder.c_str());
        if (descriptors == nullptr) continue;
        while (const dirent* descriptor = ::readdir(descriptors)) {
            struct stat opened {};
            const std::string path = fdFolder + "/" + descriptor->d_name;
            // stat follows the descriptor's link to what is open, and st_rdev identifies the
            // device itself, so one opened through a different node matches too.
            if (descriptor->d_name[0] != '.' && ::stat(path.c_str(), &opened) == 0 &&
                S_ISCHR(opened.st_mode) && opened.st_rdev == node.st_rdev) {
                holder = pid;
                break;
            }
        }
        ::closedir(descriptors);
    }
    ::closedir(processes);
    return holder;
}

}  // namespace

std::optional<std::string> describeDeviceHolder(const std::string& devicePath) {
    struct stat node {};
    if (::stat(devicePath.c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) return std::nullopt;
    const long self = static_cast<long>(::getpid());
    std::optional<long> holder = lockHolder(node, self);
    if (!holder) holder = openHolder(node, self);
    if (!holder) return std::nullopt;
    return processName(*holder);
}

}  // namespace kvtool
