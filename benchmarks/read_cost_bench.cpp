// What a reading of `kvtool36 read` costs beside a minimal host doing the
// same exchange: the built program runs as a child against the module
// emulator behind a pseudo-terminal (a fresh emulator process for each run)
// at 9600 baud, 1027.96 Hz, averaging 1, its rows going to a file in a
// scratch folder (which it writes in batches); the minimal host is this program run again with
// --plain-host: open, raw 8N1, the sign-on's few frames, then for each
// reading the request frame written and one blocking read of the four-byte
// reply (VMIN 4), plain POSIX calls with nothing around them. A second host
// (--polling-host) waits as the program's one event loop does, which tells
// the cost of that way of waiting from the program's own work.
//
// Every figure per reading is the difference of a long and a short run
// divided by the difference in readings, so that start-up and sign-on cancel
// out: CPU (user + system, from the child's rusage), context switches,
// instructions (valgrind's callgrind; the program's own functions that cost
// most are listed) and system calls (strace -f -c). Readings per second are
// timed from the program's first row to its last. Prints figures beside
// their aims; asserts nothing.
//
//     build/bench/read_cost_bench [--pairs N] [KVTOOL36...]   (default: 3, the built one)
//
// Several programs named (a build before a change and after it) take turns
// run by run, so that they share the machine's load. Each round's CPU is
// also taken over the minimal host's of the same round, and the median of
// those ratios shown with their spread: on a shared machine single figures
// move by a fifth from round to round, the ratios of a round less. More
// pairs (--pairs) narrow it down.
//
// Where the Python package is built, m.read(n) runs beside them
// (benchmarks/python_read.py: the same settings, all readings in one call,
// timed from the array's first reading to its last), with the memory per
// reading that filling the array allocated (tracemalloc) beside the dtype's
// size; callgrind is left out for it (the interpreter's start under it would
// take minutes and cancels out anyway).
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_text.h"
#include "config/configuration.h"
#include "core/derived_settings.h"
#include "core/session_state.h"
#include "testing/emulator_process.h"
#include "testing/profile_reading.h"

namespace {

using kvtool::testing::callgrindTotal;
using kvtool::testing::readWholeFile;
using kvtool::testing::straceTotal;
using kvtool::testing::toolAvailable;

using kvtool::testing::EmulatorProcess;
using kvtool::testing::startEmulator;
using kvtool::testing::stopEmulator;

constexpr int RATE_CODE = 19;  // 1027.96 Hz
constexpr int SHORT_RUN = 300;
constexpr int LONG_RUN = 1500;
constexpr int DEFAULT_PAIRS = 3;
constexpr int SHORT_TOOL_RUN = 100;  // under valgrind or strace
constexpr int LONG_TOOL_RUN = 400;

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- the minimal host --------------------------------------------------------

bool writeAll(int fd, const unsigned char* bytes, size_t count) {
    return write(fd, bytes, count) == static_cast<ssize_t>(count);
}

// Reads `count` bytes, or fewer when `timeoutMs` passes with none.
size_t readUpTo(int fd, unsigned char* bytes, size_t count, int timeoutMs) {
    size_t got = 0;
    while (got < count) {
        pollfd readable = {fd, POLLIN, 0};
        if (poll(&readable, 1, timeoutMs) <= 0) break;
        const ssize_t n = read(fd, bytes + got, count - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

void setSpeed(int fd, speed_t speed, int minimum) {
    termios line{};
    tcgetattr(fd, &line);
    cfmakeraw(&line);
    line.c_cflag |= CLOCAL | CREAD;
    line.c_cc[VMIN] = static_cast<cc_t>(minimum);
    line.c_cc[VTIME] = 0;
    cfsetispeed(&line, speed);
    cfsetospeed(&line, speed);
    tcsetattr(fd, TCSADRAIN, &line);
}

enum class HostWait {
    BlockingRead,    // one read that blocks until the whole reply is there
    PollWholeReply,  // as the program waits: ppoll, readable once the reply is whole
    PollEachByte,    // the same, readable for every byte (no wake count)
};

// Signs on as the module asks (a reset byte at 300 baud until it answers,
// the baud index, the mode registers), then `count` conversions, waiting
// as `wait` says; prints
// "COUNT WALL_SECONDS" for the conversions.
int plainHost(const char* device, int count, HostWait wait) {
    const bool polling = wait != HostWait::BlockingRead;
    const int fd = open(device, O_RDWR | O_NOCTTY);
    if (fd < 0) return 1;
    setSpeed(fd, B300, 1);
    tcflush(fd, TCIFLUSH);
    unsigned char answer[8];
    bool awake = false;
    for (int attempt = 0; attempt < 10 && !awake; ++attempt) {
        const unsigned char reset = 0;
        if (!writeAll(fd, &reset, 1)) return 1;
        awake = readUpTo(fd, answer, 1, 400) == 1 && answer[0] == 3;
    }
    if (!awake) return 2;
    const unsigned char baud[] = {136, 0};  // 9600
    if (!writeAll(fd, baud, 2) || readUpTo(fd, answer, 1, 2000) != 1 || answer[0] != 0) return 3;
    setSpeed(fd, B9600, 1);
    tcflush(fd, TCIFLUSH);
    const unsigned char mode2 = 128 | ((RATE_CODE >> 8) & 7);  // 24-bit words, bipolar
    const unsigned char low = RATE_CODE & 0xFF;
    const unsigned char modes[] = {0, 0, mode2, mode2, low, mode2, (low + mode2) & 0xFF,
                                   0, 2, 2,     0,     1,   1};
    if (!writeAll(fd, modes, sizeof modes) || readUpTo(fd, answer, 3, 2000) != 3) return 4;

    setSpeed(fd, B9600, wait == HostWait::PollEachByte ? 1 : 4);
    const unsigned char request[] = {129, 0, 129};
    const double start = nowSeconds();
    if (!polling) {
        // The exchange itself: nothing but a write and a read that blocks
        // until the whole reply is there.
        for (int i = 0; i < count; ++i) {
            if (!writeAll(fd, request, sizeof request)) return 5;
            size_t got = 0;
            while (got < 4) {
                const ssize_t n = read(fd, answer + got, 4 - got);
                if (n <= 0) return 6;
                got += static_cast<size_t>(n);
            }
            if (answer[0] != 129) return 7;
        }
    } else {
        // As the program waits: one ppoll on the device (readable once the
        // reply is whole) and a signal pipe, a non-blocking read, and a row
        // written for each reading.
        int signalPipe[2];
        if (pipe(signalPipe) != 0) return 8;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        char row[96];
        std::memset(row, '0', sizeof row);
        row[sizeof row - 1] = '\n';
        for (int i = 0; i < count; ++i) {
            if (!writeAll(fd, request, sizeof request)) return 5;
            size_t got = 0;
            while (got < 4) {
                pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
                const timespec timeout = {2, 0};
                if (ppoll(fds, 2, &timeout, nullptr) <= 0) return 6;
                const ssize_t n = read(fd, answer + got, sizeof answer - got);
                if (n <= 0) return 6;
                got += static_cast<size_t>(n);
            }
            if (answer[0] != 129) return 7;
            if (write(STDOUT_FILENO, row, sizeof row) != static_cast<ssize_t>(sizeof row)) return 9;
        }
    }
    std::printf("%d %.6f\n", count, nowSeconds() - start);
    close(fd);
    return 0;
}

// ---- in the parent -----------------------------------------------------------

struct Run {
    bool ok = false;
    int readings = 0;
    double user = 0.0;  // the child's CPU seconds
    double system = 0.0;
    long switches = 0;
    long faults = 0;        // page faults
    double firstRow = NAN;  // the times of the program's first and last live rows
    double lastRow = NAN;
    double loopSeconds = NAN;  // the minimal host's own timing of its loop
};

// Seconds since midnight of a data log row's local time
// ("2026-12-25T06:45:39.645+00:00,live,..."), or NAN.
double rowSeconds(const std::string& row) {
    int hours = 0;
    int minutes = 0;
    double seconds = 0.0;
    const std::size_t at = row.find('T');
    if (at == std::string::npos ||
        std::sscanf(row.c_str() + at + 1, "%d:%d:%lf", &hours, &minutes, &seconds) != 3) {
        return NAN;
    }
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

// Runs `arguments` in `folder` with standard output and standard error in
// files there (a file, not a pipe: a pipe's reader woken for every row would
// be paid for by the child), and reads the rows' times back.
Run runChild(const std::vector<std::string>& arguments, const std::string& folder) {
    const std::string outPath = folder + "/stdout";
    const std::string errorPath = folder + "/stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int error = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(error, STDERR_FILENO);
        if (::chdir(folder.c_str()) != 0) std::_Exit(126);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        std::_Exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Run run;
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    run.user = seconds(usage.ru_utime);
    run.system = seconds(usage.ru_stime);
    run.switches = usage.ru_nvcsw + usage.ru_nivcsw;
    run.faults = usage.ru_minflt + usage.ru_majflt;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::ifstream rows(outPath);
    std::string lastLine;
    for (std::string line; std::getline(rows, line);) {
        if (line.find(",live,") != std::string::npos) {
            if (run.readings++ == 0) run.firstRow = rowSeconds(line);
            run.lastRow = rowSeconds(line);
        }
        lastLine = line;
    }
    int count = 0;
    double loop = 0.0;
    if (run.readings == 0 && std::sscanf(lastLine.c_str(), "%d %lf", &count, &loop) == 2) {
        run.readings = count;
        run.loopSeconds = loop;
    }
    return run;
}

// What is measured: the program at `program`, or this program as one of
// the two hosts.
struct Subject {
    std::string name;
    std::string program;
    std::string hostOption;  // --plain-host or --polling-host; empty for the program
};

struct Context {
    std::string self;
    std::string folder;
};

constexpr const char* PYTHON_SUBJECT = "--python";
const std::string PYTHON_SCRIPT = std::string(KV_SOURCE_DIR) + "/benchmarks/python_read.py";

std::vector<std::string> commandFor(const Context& context, const Subject& subject,
                                    const std::string& device, int readings) {
    if (subject.hostOption == PYTHON_SUBJECT) {
        return {subject.program, PYTHON_SCRIPT, device, std::to_string(readings)};
    }
    if (!subject.hostOption.empty()) {
        return {context.self, subject.hostOption, device, std::to_string(readings)};
    }
    return {subject.program, "--com1", device, "read", "--count", std::to_string(readings)};
}

// One run of `readings` on a fresh emulator, with `tool` in front.
Run measure(const Context& context, const Subject& subject, int readings,
            const std::vector<std::string>& tool = {}) {
    EmulatorProcess emulator = startEmulator();
    std::vector<std::string> arguments = tool;
    for (std::string& argument : commandFor(context, subject, emulator.device, readings)) {
        arguments.push_back(std::move(argument));
    }
    const Run run = runChild(arguments, context.folder);
    stopEmulator(emulator);
    if (!run.ok) {
        std::printf("  %s: a run of %d readings failed:\n", subject.name.c_str(), readings);
        std::ifstream error(context.folder + "/stderr");
        for (std::string line; std::getline(error, line);) std::printf("    %s\n", line.c_str());
    }
    return run;
}

// Instructions by function (self cost), from the function table of
// callgrind_annotate ("1,234 ( 5.00%)  file:function [library]"); the
// function's name, shortened, without its file.
std::map<std::string, long long> callgrindByFunction(const std::string& path, bool inclusive) {
    std::map<std::string, long long> costs;
    const std::string command = std::string("callgrind_annotate --inclusive=") +
                                (inclusive ? "yes" : "no") + " --threshold=100 --auto=no " + path +
                                " 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return costs;
    bool inTable = false;
    char buffer[8192];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
        std::string line = buffer;
        while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
        if (line.find("file:function") != std::string::npos) {
            inTable = true;
            continue;
        }
        if (!inTable || line.empty() || line[0] == '-') {
            if (inTable && line.empty() && !costs.empty()) break;
            continue;
        }
        long long cost = 0;
        std::size_t at = line.find_first_not_of(' ');
        for (; at < line.size() &&
               (std::isdigit(static_cast<unsigned char>(line[at])) || line[at] == ',');
             ++at) {
            if (line[at] != ',') cost = cost * 10 + (line[at] - '0');
        }
        const std::size_t percent = line.find(')', at);
        if (percent == std::string::npos) continue;
        std::string name = line.substr(line.find_first_not_of(' ', percent + 1));
        const std::size_t file = name.find(':');
        if (file != std::string::npos) name.erase(0, file + 1);
        if (inclusive) {
            // A function is listed once more with its object file; with what
            // it calls, the two are the same cost.
            if (const std::size_t object = name.rfind(" ["); object != std::string::npos) {
                name.erase(object);
            }
        }
        if (name.size() > 100) name = name.substr(0, 97) + "...";
        costs[name] = inclusive ? std::max(costs[name], cost) : costs[name] + cost;
    }
    ::pclose(out);
    return costs;
}

struct Cost {
    double cpu = NAN;
    double user = NAN;
    double switches = NAN;
    double faults = NAN;
    double rate = NAN;
    // The CPU over the minimal host's in the same round (the two ran within
    // seconds of each other, under the same load), and the lowest and
    // highest of those ratios over the rounds.
    double cpuRatio = NAN;
    double lowestRatio = NAN;
    double highestRatio = NAN;
};

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// For each subject the median of `pairs` pairs of runs, a short and a long
// one each, the subjects taking turns so that they share the machine's
// moods: its other work moves single figures by a fifth. `host` is the
// subject the CPU ratios are taken against.
std::vector<Cost> runCosts(const Context& context, const std::vector<Subject>& subjects, int pairs,
                           std::size_t host) {
    std::vector<std::vector<Cost>> samples(subjects.size());
    std::vector<std::vector<double>> ratios(subjects.size());
    for (int pair = 0; pair < pairs; ++pair) {
        std::vector<double> roundCpu(subjects.size(), NAN);
        for (std::size_t i = 0; i < subjects.size(); ++i) {
            const Run shortRun = measure(context, subjects[i], SHORT_RUN);
            const Run longRun = measure(context, subjects[i], LONG_RUN);
            if (!shortRun.ok || !longRun.ok) continue;
            const double readings = LONG_RUN - SHORT_RUN;
            Cost cost;
            cost.user = (longRun.user - shortRun.user) / readings;
            cost.cpu = cost.user + (longRun.system - shortRun.system) / readings;
            cost.switches = static_cast<double>(longRun.switches - shortRun.switches) / readings;
            cost.faults = static_cast<double>(longRun.faults - shortRun.faults) / readings;
            cost.rate = std::isnan(longRun.loopSeconds)
                            ? (longRun.readings - 1) / (longRun.lastRow - longRun.firstRow)
                            : longRun.readings / longRun.loopSeconds;
            samples[i].push_back(cost);
            roundCpu[i] = cost.cpu;
        }
        for (std::size_t i = 0; i < subjects.size(); ++i) {
            if (!std::isnan(roundCpu[i]) && !std::isnan(roundCpu[host])) {
                ratios[i].push_back(roundCpu[i] / roundCpu[host]);
            }
        }
    }
    std::vector<Cost> costs;
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        const auto of = [&](double Cost::*field) {
            std::vector<double> values;
            for (const Cost& cost : samples[i]) values.push_back(cost.*field);
            return median(values);
        };
        Cost cost{of(&Cost::cpu), of(&Cost::user), of(&Cost::switches), of(&Cost::faults),
                  of(&Cost::rate)};
        if (!ratios[i].empty()) {
            cost.cpuRatio = median(ratios[i]);
            cost.lowestRatio = *std::min_element(ratios[i].begin(), ratios[i].end());
            cost.highestRatio = *std::max_element(ratios[i].begin(), ratios[i].end());
        }
        costs.push_back(cost);
    }
    return costs;
}

// With `byFunction`, also each function's instructions per reading: its
// own (self) and with what it calls (inclusive).
struct FunctionCosts {
    std::map<std::string, long long> self;
    std::map<std::string, long long> inclusive;
};

std::map<std::string, long long> perReading(const std::map<std::string, long long>& shorter,
                                            const std::map<std::string, long long>& longer,
                                            double readings) {
    std::map<std::string, long long> costs;
    for (const auto& [function, cost] : longer) {
        const auto before = shorter.find(function);
        costs[function] = static_cast<long long>(
            static_cast<double>(cost - (before == shorter.end() ? 0 : before->second)) / readings);
    }
    return costs;
}

double instructionsPerReading(const Context& context, const Subject& subject,
                              FunctionCosts* byFunction) {
    const std::string out = context.folder + "/callgrind.out";
    long long totals[2] = {-1, -1};
    FunctionCosts functions[2];
    const int runs[2] = {SHORT_TOOL_RUN, LONG_TOOL_RUN};
    for (int i = 0; i < 2; ++i) {
        ::unlink(out.c_str());
        if (!measure(context, subject, runs[i],
                     {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out})
                 .ok) {
            return NAN;
        }
        totals[i] = callgrindTotal(out);
        if (byFunction != nullptr) {
            functions[i] = {callgrindByFunction(out, false), callgrindByFunction(out, true)};
        }
    }
    ::unlink(out.c_str());
    if (totals[0] < 0 || totals[1] < 0) return NAN;
    const double readings = LONG_TOOL_RUN - SHORT_TOOL_RUN;
    if (byFunction != nullptr) {
        byFunction->self = perReading(functions[0].self, functions[1].self, readings);
        byFunction->inclusive =
            perReading(functions[0].inclusive, functions[1].inclusive, readings);
    }
    return static_cast<double>(totals[1] - totals[0]) / readings;
}

double systemCallsPerReading(const Context& context, const Subject& subject) {
    const std::string out = context.folder + "/strace.out";
    long long totals[2] = {-1, -1};
    const int runs[2] = {SHORT_TOOL_RUN, LONG_TOOL_RUN};
    for (int i = 0; i < 2; ++i) {
        ::unlink(out.c_str());
        if (!measure(context, subject, runs[i], {"strace", "-f", "-c", "-o", out}).ok) return NAN;
        totals[i] = straceTotal(out);
    }
    ::unlink(out.c_str());
    if (totals[0] < 0 || totals[1] < 0) return NAN;
    return static_cast<double>(totals[1] - totals[0]) / (LONG_TOOL_RUN - SHORT_TOOL_RUN);
}

// The settings the program reads: the defaults at 1027.96 Hz, averaging 1.
bool writeConfiguration(const std::string& folder) {
    kvtool::SessionState state;
    kvtool::initialiseSessionState(state);
    kvtool::applyReadFailureDefaults(state);
    state.sampleRate = 1027.0f;  // code 19: 1027.96 Hz
    state.averagingFactor = 1.0f;
    state.averagingExponent = 0;
    kvtool::applyDerivedSettings(state);
    std::ofstream file(folder + "/KVTOOL36.CFG", std::ios::binary);
    file << kvtool::formatConfiguration(state);
    return static_cast<bool>(file);
}

void printRow(const char* what, const std::vector<Subject>& subjects,
              const std::vector<double>& values, const char* format) {
    std::printf("  %-34s", what);
    for (std::size_t i = 0; i < subjects.size(); ++i) std::printf(format, values[i]);
    std::printf("\n");
}

int parentMain(const Context& context, const std::vector<std::string>& programs, int pairs) {
    std::vector<Subject> subjects;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        if (::access(programs[i].c_str(), X_OK) != 0) {
            std::printf("read_cost_bench: %s is not there (build it first)\n", programs[i].c_str());
            return 1;
        }
        subjects.push_back({"program " + std::to_string(i + 1), programs[i], {}});
    }
    const std::size_t plain = subjects.size();
    subjects.push_back({"minimal host", {}, "--plain-host"});
    subjects.push_back({"polling host", {}, "--polling-host"});
    subjects.push_back({"byte polling", {}, "--byte-polling-host"});
    std::size_t python = 0;  // none
#ifdef KV_PYTHON_EXECUTABLE
    if (std::filesystem::exists(std::string(KV_BINARY_DIR) + "/python/kvtool36/__init__.py")) {
        python = subjects.size();
        subjects.push_back({"python read", KV_PYTHON_EXECUTABLE, PYTHON_SUBJECT});
    }
#endif
    std::printf(
        "kvtool36 read beside a minimal host: 9600 baud, 1027.96 Hz, averaging 1, a fresh "
        "emulator process each run\n");
    for (std::size_t i = 0; i < plain; ++i) {
        std::printf("  program %zu: %s\n", i + 1, programs[i].c_str());
    }
    std::printf(
        "  the minimal host: a write and one blocking read (VMIN 4) a reading;\n"
        "  the polling host: the same waiting as the program's one loop (ppoll on the device, "
        "readable\n  at 4 bytes, and a pipe, then a non-blocking read) and a row written a "
        "reading;\n  byte polling: the polling host with the device readable for every byte "
        "(no wake count)\n\n");
    std::printf("  %-34s", "per reading");
    for (const Subject& subject : subjects) std::printf("%15s", subject.name.c_str());
    std::printf("\n");

    const std::vector<Cost> costs = runCosts(context, subjects, pairs, plain);
    const auto column = [&](double Cost::*field, double scale) {
        std::vector<double> values;
        for (const Cost& cost : costs) values.push_back(cost.*field * scale);
        return values;
    };
    printRow("CPU (us)", subjects, column(&Cost::cpu, 1e6), "%15.1f");
    printRow("  / minimal host, round by round", subjects, column(&Cost::cpuRatio, 1.0), "%15.3f");
    printRow("  in user space (system's estimate)", subjects, column(&Cost::user, 1e6), "%15.1f");
    printRow("context switches", subjects, column(&Cost::switches, 1.0), "%15.2f");
    printRow("page faults", subjects, column(&Cost::faults, 1.0), "%15.2f");
    printRow("readings per second", subjects, column(&Cost::rate, 1.0), "%15.2f");
    std::vector<double> instructions(subjects.size(), NAN);
    std::vector<double> calls(subjects.size(), NAN);
    FunctionCosts byFunction;
    const bool callgrind = toolAvailable("valgrind");
    const bool strace = toolAvailable("strace");
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        if (callgrind && subjects[i].hostOption != PYTHON_SUBJECT) {
            // The functions of the last program named, the one measured now.
            instructions[i] = instructionsPerReading(context, subjects[i],
                                                     i + 1 == plain ? &byFunction : nullptr);
        }
        if (strace) calls[i] = systemCallsPerReading(context, subjects[i]);
    }
    printRow("instructions (callgrind, user)", subjects, instructions, "%15.0f");
    printRow("system calls (strace -f -c)", subjects, calls, "%15.2f");
    std::printf(
        "\n  CPU and readings per second: the median of %d pairs of %d and %d readings; "
        "instructions\n  and system calls: %d and %d readings%s%s.\n",
        pairs, SHORT_RUN, LONG_RUN, SHORT_TOOL_RUN, LONG_TOOL_RUN,
        callgrind ? "" : " (no valgrind: no instructions)",
        strace ? "" : " (no strace: no system calls)");
    for (std::size_t i = 0; i < plain; ++i) {
        std::printf(
            "  program %zu / the minimal host: CPU %.2f (aim at most 1.2; round by round %.3f, "
            "from %.3f to %.3f), readings per second %.4f; instructions %.0f (aim at most "
            "15800)\n",
            i + 1, costs[i].cpu / costs[plain].cpu, costs[i].cpuRatio, costs[i].lowestRatio,
            costs[i].highestRatio, costs[i].rate / costs[plain].rate, instructions[i]);
    }
    if (python != 0) {
        // The program named last is the one beside it.
        std::printf(
            "  python m.read(n) / kvtool36 read: readings per second %.4f (aim at least 0.995); "
            "/ the minimal host: CPU %.2f (aim at most 1.3)\n",
            costs[python].rate / costs[plain - 1].rate, costs[python].cpu / costs[plain].cpu);
        EmulatorProcess emulator = startEmulator();
        const std::string memoryOut = context.folder + "/stdout";
        const Run memory = runChild({KV_PYTHON_EXECUTABLE, PYTHON_SCRIPT, "--memory",
                                     emulator.device, std::to_string(LONG_RUN)},
                                    context.folder);
        stopEmulator(emulator);
        double traced = NAN;
        double nbytes = NAN;
        int itemsize = 0;
        std::ifstream figures(memoryOut);
        if (memory.ok && figures >> traced >> nbytes >> itemsize) {
            std::printf(
                "  python m.read(%d): %.3f bytes allocated a reading while the array was "
                "filled (tracemalloc), %.1f in the array, the dtype's itemsize %d\n",
                LONG_RUN, traced, nbytes, itemsize);
        } else {
            std::printf("  python m.read(%d): the memory run failed\n", LONG_RUN);
        }
    }
    const auto printRanked = [&](const std::map<std::string, long long>& costs, const char* kind,
                                 std::size_t count) {
        std::vector<std::pair<long long, std::string>> ranked;
        for (const auto& [function, cost] : costs) ranked.emplace_back(cost, function);
        std::sort(ranked.rbegin(), ranked.rend());
        std::printf("  program %zu's instructions per reading by function (%s):\n", plain, kind);
        for (std::size_t i = 0; i < ranked.size() && i < count && ranked[i].first > 0; ++i) {
            std::printf("    %7lld  %s\n", ranked[i].first, ranked[i].second.c_str());
        }
    };
    if (!byFunction.self.empty()) printRanked(byFunction.self, "self cost", 15);
    if (!byFunction.inclusive.empty()) {
        printRanked(byFunction.inclusive, "with what it calls", 30);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4) {
        const std::string option = argv[1];
        for (const auto& [name, wait] :
             {std::pair{"--plain-host", HostWait::BlockingRead},
              std::pair{"--polling-host", HostWait::PollWholeReply},
              std::pair{"--byte-polling-host", HostWait::PollEachByte}}) {
            if (option == name) return plainHost(argv[2], std::atoi(argv[3]), wait);
        }
    }
    char folderTemplate[] = "/tmp/read_cost_bench.XXXXXX";
    if (::mkdtemp(folderTemplate) == nullptr) {
        std::perror("read_cost_bench: mkdtemp");
        return 1;
    }
    Context context;
    context.self = std::filesystem::absolute(argv[0]).string();
    context.folder = folderTemplate;
    std::vector<std::string> programs;
    int pairs = DEFAULT_PAIRS;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--pairs" && i + 1 < argc) {
            pairs = std::max(std::atoi(argv[++i]), 1);
            continue;
        }
        programs.push_back(std::filesystem::absolute(argument).string());
    }
    if (programs.empty()) programs.push_back(std::string(KV_BINARY_DIR) + "/kvtool36");
    // The Python package of this build, for python_read.py.
    ::setenv("PYTHONPATH", (std::string(KV_BINARY_DIR) + "/python").c_str(), 1);
    int status = 1;
    if (writeConfiguration(context.folder)) {
        status = parentMain(context, programs, pairs);
    } else {
        std::printf("read_cost_bench: cannot write the configuration in %s\n", folderTemplate);
    }
    std::filesystem::remove_all(context.folder);
    return status;
}
