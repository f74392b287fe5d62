/*
 * Opens a pseudo-terminal and forks: the child takes the slave end as its terminal and runs the
 * program, while the caller gets the master descriptor and process id, both its own to close and
 * reap.
 */
#include "testing/terminal_child.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

namespace kvtool::testing {

TerminalChild startOnTerminal(std::vector<std::string> arguments, int closeInChild) {
    TerminalChild child;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) return child;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ::close(master);
        return child;
    }
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    ::ioctl(master, TIOCSWINSZ, &size);
    // Copied at once, since ptsname returns a pointer to static storage.
    const std::string slave = ::ptsname(master);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int fd = ::open(slave.c_str(), O_RDWR);
        if (fd < 0) std::_Exit(126);
        ::ioctl(fd, TIOCSCTTY, 0);
        ::dup2(fd, STDIN_FILENO);
        ::dup2(fd, STDOUT_FILENO);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDERR_FILENO);
        ::setenv("TERM", "xterm", 1);
        ::close(master);
        if (closeInChild >= 0) ::close(closeInChild);
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        // Reached only when the exec fails; _Exit skips the exit handlers and stdio buffers
        // inherited from the parent.
        std::_Exit(127);
    }
    child.master = master;
    child.pid = pid;
    return child;
}

}  // namespace kvtool::testing
