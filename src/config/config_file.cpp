/*
 * Reads a regular file into a string in chunks of at most 4096 bytes, up to end of file or
 * CONFIG_READ_LIMIT. The type is checked on the open descriptor, not the path, so the file checked
 * is the file read. An empty file gives an empty string; a failure at any step gives nothing, even
 * after some bytes were read.
 */
#include "config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "files/file_descriptor.h"

namespace kvtool {

std::optional<std::string> readConfigurationFile(const std::string& path, int* error) {
    const auto fail = [error](int code) -> std::optional<std::string> {
        if (error != nullptr) *error = code;
        return std::nullopt;
    };
    // O_NONBLOCK so that a FIFO at the path cannot hold the program up.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) return fail(errno);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return fail(errno);
    if (!S_ISREG(status.st_mode)) return fail(NOT_A_REGULAR_FILE);

    std::string content;
    char buffer[4096];
    while (content.size() < CONFIG_READ_LIMIT) {
        // The last chunk is cut to the room left, so content cannot pass the limit.
        const std::size_t wanted = std::min(sizeof buffer, CONFIG_READ_LIMIT - content.size());
        const ssize_t got = ::read(file.get(), buffer, wanted);
        if (got < 0) {
            // A signal came before any byte was read; the same read is tried again.
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

}  // namespace kvtool
