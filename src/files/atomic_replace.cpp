#include "files/atomic_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "files/file_descriptor.h"

namespace kvtool {

namespace {

bool writeAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name that no other save (of this or another process) uses at the same
// time; the exclusive create catches the rest.
std::string temporaryNameFor(const std::string& path, unsigned attempt) {
    static unsigned counter = 0;
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return directoryOf(path) + "/." + baseNameOf(path) + "." + std::to_string(::getpid()) + "." +
           std::to_string(++counter) + "." + std::to_string((ticks ^ attempt) & 0xffffff) + ".tmp";
}

// A target that is a symbolic link is saved through it: the file it points
// to is replaced and the link stays. A dangling or looping link is
// saved as is (the rename then replaces the link itself).
std::string resolvedTarget(const std::string& path) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string target(resolved);
    std::free(resolved);
    return target;
}

}  // namespace

bool replaceFileAtomically(const std::string& requestedPath, std::string_view content, int* error) {
    // The errno of the step that failed, taken before the clean-up can change it.
    const auto fail = [error] {
        if (error != nullptr) *error = errno != 0 ? errno : EIO;
        return false;
    };
    const std::string path = resolvedTarget(requestedPath);
    mode_t mode = 0644;
    struct stat existing {};
    const bool replacing = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    if (replacing) mode = existing.st_mode & 0777;

    std::string temporary;
    int fd = -1;
    for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = temporaryNameFor(path, attempt);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return fail();
    }
    if (fd < 0) return fail();
    FileDescriptor file(fd);

    errno = 0;
    const bool written = writeAll(file.get(), content) &&
                         (!replacing || ::fchmod(file.get(), mode) == 0) &&
                         ::fsync(file.get()) == 0;
    const bool closed = file.close();
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        fail();
        ::unlink(temporary.c_str());
        return false;
    }

    // Makes the rename itself durable. Some file systems refuse fsync on a
    // directory; the new file is in place by now, so that is not a failure.
    FileDescriptor directory(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid()) ::fsync(directory.get());
    return true;
}

}  // namespace kvtool
