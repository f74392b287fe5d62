#include "web/web_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/setup_failure.h"

namespace kvtool {

std::string generateWebToken() {
    std::array<unsigned char, 32> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw SetupFailure{{std::string("cannot make a token: ") + std::strerror(errno)}};
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        token += DIGITS[byte >> 4];
        token += DIGITS[byte & 15];
    }
    return token;
}

bool tokensMatch(std::string_view given, std::string_view expected) {
    // Every byte of the expected token is compared whatever the given one
    // holds; only the lengths' difference is seen at once.
    unsigned difference = given.size() == expected.size() ? 0U : 1U;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= a ^ static_cast<unsigned char>(expected[i]);
    }
    // An empty expected token matches nothing, not even an empty given one.
    return difference == 0 && !expected.empty();
}

std::string readTokenFile(const std::string& path, std::string& why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = std::strerror(errno);
        return {};
    }
    struct stat status {};
    std::string content;
    if (::fstat(fd, &status) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        why = "it is not a regular file";
    } else if ((status.st_mode & 077) != 0) {
        // As ssh refuses a private key: a secret others can read is no
        // secret, one they can write is not ours.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        why = std::string("its permissions ") + mode + " let others than its owner " +
              ((status.st_mode & 066) != 0 ? "read or write it" : "use it") + " (chmod 600 " +
              path + ")";
    } else {
        char piece[4096];
        ssize_t got = 0;
        while (content.size() < 65536 && (got = ::read(fd, piece, sizeof piece)) > 0)
            content.append(piece, static_cast<std::size_t>(got));
        if (got < 0) why = std::strerror(errno);
    }
    ::close(fd);
    if (!why.empty()) return {};
    std::string line = content.substr(0, content.find('\n'));
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        why = "the file holds no token";
        return {};
    }
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    if (line.size() < 16) {
        why = "the token is shorter than 16 characters";
        return {};
    }
    return line;
}

}  // namespace kvtool
