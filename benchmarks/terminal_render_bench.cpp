// What putting the screen on the terminal costs: the bytes written to the
// terminal and the instructions of the terminal binding, for
// - a live-screen run: the screens the live reading screen presents, one
//   after the other, recorded in virtual time against the emulator (the
//   start settings: 9600 baud, 10 Hz) and replayed onto the real terminal binding;
// - a full redraw: every cell of the screen changes from one present to the
//   next;
// - a repaint: the whole screen written again after a stop and continue.
// The binding runs in a child process whose standard input and output are a
// pseudo-terminal of 80 x 25 (TERM=xterm); the parent counts the bytes. The
// figures are the difference of a long and a short run divided by the
// difference in screens, so that the start and the first draw cancel out;
// instructions are callgrind's, collected only while the screens are
// presented. Prints figures; asserts nothing.
//
//     build/bench/terminal_render_bench
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "live/live_screen.h"
#include "loop/event_loop.h"
#include "testing/bench_world.h"
#include "testing/profile_reading.h"
#include "testing/terminal_child.h"
#include "testing/virtual_clock.h"
#include "testing/virtual_console.h"

namespace {

using kvtool::testing::callgrindTotal;

using kvtool::Screen;

// ---- in the child -------------------------------------------------------------

struct EnoughScreens {};

// Keeps a copy of the screen whenever the program idles after presenting a
// new one, from the first reading on, until it has `wanted`: at most one in
// each redraw interval, as the terminal's throttle draws them.
constexpr double REDRAW_SECONDS = std::chrono::duration<double>(kvtool::REDRAW_INTERVAL).count();

class ScreenRecorder final : public kvtool::testing::VirtualEventSource {
  public:
    ScreenRecorder(kvtool::testing::BenchWorld& world, std::size_t wanted)
        : world_(world), wanted_(wanted) {
        world_.clock.addSource(this);
    }
    ~ScreenRecorder() override { world_.clock.removeSource(this); }
    std::optional<double> nextEventAfter(double now) const override {
        // A live screen that shows no reading within an hour fails the run.
        if (now > start_ + 3600.0) throw EnoughScreens{};
        const int presented = world_.device().presentCount();
        const Screen* screen = world_.device().screen();
        if (presented != seen_ && screen != nullptr &&
            (!screens_.empty() || showsReading(*screen))) {
            seen_ = presented;
            screens_.push_back(*world_.device().screen());
            if (screens_.size() >= wanted_) throw EnoughScreens{};
        }
        return std::nullopt;
    }
    std::vector<Screen> take() { return std::move(screens_); }

  private:
    static bool showsReading(const Screen& screen) {
        for (int row = 1; row <= kvtool::SCREEN_ROWS; ++row) {
            if (screen.rowText(row).find("Chan=") != std::string::npos) return true;
        }
        return false;
    }

    kvtool::testing::BenchWorld& world_;
    double start_ = world_.clock.now();
    std::size_t wanted_;
    mutable int seen_ = 0;
    mutable double lastKept_ = 0.0;
    mutable std::vector<Screen> screens_;
};

std::vector<Screen> liveScreens(std::size_t count) {
    kvtool::testing::BenchWorld world;
    ScreenRecorder recorder(world, count);
    world.screenState().keyText = std::string(kvtool::KEY_ENTER);
    try {
        kvtool::liveReadingScreen(world.session);
    } catch (const EnoughScreens&) {
    }
    return recorder.take();
}

// Screens of letters at random, every cell differing from the screen
// before (a pattern with a structure would let a renderer scroll rows
// instead of writing them).
std::vector<Screen> fullRedraws(std::size_t count) {
    std::mt19937 random(36);
    std::uniform_int_distribution<int> letter(0, 24);
    std::vector<Screen> screens;
    std::vector<std::string> rows(kvtool::SCREEN_ROWS, std::string(kvtool::SCREEN_COLUMNS, ' '));
    for (std::size_t i = 0; i < count; ++i) {
        Screen screen;
        for (int row = 1; row <= kvtool::SCREEN_ROWS; ++row) {
            std::string& text = rows[static_cast<std::size_t>(row - 1)];
            for (char& c : text) {
                const char next = static_cast<char>('A' + letter(random));
                c = next >= c ? static_cast<char>(next + 1) : next;  // never the same
            }
            screen.moveTo(row, 1);
            screen.put(row == kvtool::SCREEN_ROWS ? text.substr(0, 79) : text);
        }
        screen.moveTo(1, 1);
        screens.push_back(screen);
    }
    return screens;
}

// The part callgrind counts: the screens after the first, presented in turn.
[[gnu::noinline]] void presentScreens(kvtool::Terminal& terminal,
                                      const std::vector<Screen>& screens) {
    for (std::size_t i = 1; i < screens.size(); ++i) terminal.present(screens[i], true);
}

[[gnu::noinline]] void repaintScreens(kvtool::Terminal& terminal, std::size_t count) {
    for (std::size_t i = 1; i < count; ++i) {
        ::raise(SIGCONT);
        terminal.idle(0.0);
    }
}

int child(const std::string& scenario, std::size_t count) {
    const std::vector<Screen> screens =
        scenario == "full" ? fullRedraws(count) : liveScreens(scenario == "repaint" ? 2 : count);
    if (screens.empty()) return 1;
    kvtool::EventLoop loop;
    kvtool::Terminal terminal(loop);
    terminal.present(screens.front(), true);
    if (scenario == "repaint") {
        repaintScreens(terminal, count);
    } else {
        presentScreens(terminal, screens);
    }
    terminal.restore();
    return 0;
}

// ---- in the parent ------------------------------------------------------------

// Runs `arguments` on a pseudo-terminal of 80 x 25 and counts what it writes
// there; nothing when it fails.
std::optional<long long> bytesWritten(std::vector<std::string> arguments) {
    const kvtool::testing::TerminalChild child =
        kvtool::testing::startOnTerminal(std::move(arguments));
    const int master = child.master;
    if (master < 0) return std::nullopt;
    // Until the child has gone and the terminal is empty (a read then fails
    // with EIO).
    long long total = 0;
    char sink[4096];
    for (;;) {
        const ssize_t got = ::read(master, sink, sizeof sink);
        if (got > 0) {
            total += got;
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return total;
}

struct Figures {
    double bytes = -1;
    double instructions = -1;
};

// One run of `count` screens: its bytes, and under callgrind its instructions.
std::optional<Figures> run(const std::string& self, const std::string& scenario, std::size_t count,
                           bool withCallgrind) {
    Figures figures;
    const std::vector<std::string> plain = {self, "--child", scenario, std::to_string(count)};
    const std::optional<long long> bytes = bytesWritten(plain);
    if (!bytes) return std::nullopt;
    figures.bytes = static_cast<double>(*bytes);
    if (withCallgrind) {
        const std::string out = "/tmp/terminal_render_bench." + std::to_string(::getpid()) + ".cg";
        std::vector<std::string> tool = {"valgrind",
                                         "--tool=callgrind",
                                         "--toggle-collect=*presentScreens*",
                                         "--toggle-collect=*repaintScreens*",
                                         "--callgrind-out-file=" + out,
                                         "--log-file=/dev/null"};
        tool.insert(tool.end(), plain.begin(), plain.end());
        if (!bytesWritten(tool)) return std::nullopt;
        figures.instructions = static_cast<double>(callgrindTotal(out));
        ::unlink(out.c_str());
    }
    return figures;
}

// Redraws of the live screen that show a new reading (more than the
// spinner changed), among screens first..last.
std::size_t readingsAmong(const std::vector<Screen>& screens, std::size_t first, std::size_t last) {
    std::size_t readings = 0;
    for (std::size_t i = first; i < last && i < screens.size(); ++i) {
        int changed = 0;
        for (int row = 1; row <= kvtool::SCREEN_ROWS; ++row) {
            for (int column = 1; column <= kvtool::SCREEN_COLUMNS; ++column) {
                changed += screens[i].at(row, column) != screens[i - 1].at(row, column);
            }
        }
        if (changed > 1) ++readings;
    }
    return readings;
}

bool haveValgrind() {
    return std::system("valgrind --version >/dev/null 2>&1") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child") {
        return child(argv[2], static_cast<std::size_t>(std::stoul(argv[3])));
    }
    const std::string self = argv[0];
    const bool callgrind = haveValgrind();
    if (!callgrind) std::printf("valgrind is not installed: instructions are not counted\n");
    struct Scenario {
        const char* name;
        const char* title;
        std::size_t shortRun;
        std::size_t longRun;
    };
    const Scenario scenarios[] = {
        {"live", "live screen, per redraw (at most one each 15 ms)", 100, 400},
        {"full", "full redraw (every cell changes), per redraw", 20, 80},
        {"repaint", "repaint after a stop and continue, per repaint", 20, 80},
    };
    std::printf("the terminal binding on an 80 x 25 pseudo-terminal, TERM=xterm\n");
    for (const Scenario& s : scenarios) {
        const auto a = run(self, s.name, s.shortRun, callgrind);
        const auto b = run(self, s.name, s.longRun, callgrind);
        if (!a || !b) {
            std::printf("  %s: the run failed\n", s.title);
            continue;
        }
        const double screens = static_cast<double>(s.longRun - s.shortRun);
        std::printf("  %s: %.1f bytes", s.title, (b->bytes - a->bytes) / screens);
        if (callgrind) {
            std::printf(", %.0f instructions", (b->instructions - a->instructions) / screens);
        }
        std::printf("\n");
        if (std::string(s.name) == "live") {
            const std::size_t readings =
                readingsAmong(liveScreens(s.longRun), s.shortRun, s.longRun);
            std::printf("    (%zu redraws held %zu readings: %.1f bytes", s.longRun - s.shortRun,
                        readings, (b->bytes - a->bytes) / static_cast<double>(readings));
            if (callgrind) {
                std::printf(", %.0f instructions",
                            (b->instructions - a->instructions) / static_cast<double>(readings));
            }
            std::printf(" per reading)\n");
        }
    }
    return 0;
}
