// What plotting a large data log costs: writes a log of the size asked for
// (200 MB unless told) into a temporary folder, runs `kvtool36 plot` on it in
// a child process, several times, and prints the child's peak memory (its
// maximum resident set, from wait4's rusage), its wall-clock and CPU time,
// its report line and the size of the plot. Given more than one program, it
// runs each on the same log and says whether their plots are byte for byte
// the same as the first's. Prints figures; asserts nothing.
//
//     build/bench/plot_log_bench [--megabytes N] [--runs N] [--program PATH]...
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double DEFAULT_MEGABYTES = 200;
constexpr int DEFAULT_RUNS = 3;
// Rows are stamped 10 ms apart: row 250 gets 250 * 1000 / 100 = 2500 ms after the start.
constexpr int ROWS_PER_SECOND = 100;
constexpr int SCAN_CHANNELS = 3;
// Each interval below counts rows. 400000 is a multiple of 50000, so a row due for a reconnect is
// also due for a calibration, and writeLog has to test for the reconnect first.
constexpr long long ROWS_BETWEEN_RECONNECTS = 400000;
constexpr long long ROWS_BETWEEN_CALIBRATIONS = 50000;
constexpr long long ROWS_BETWEEN_ODD_ROWS = 100000;

// Thirteen columns. row() and the reconnect line in writeLog spell out the same thirteen by hand,
// so a column added here has to be added in both.
const char* const HEADER =
    "time,source,scan,channel,control,count,volts,gain,word_length,polarity,sample_rate_hz,"
    "averaging,message\r\n";

// 2026-12-24T09:00:00.000+01:00 plus `millis`, in the log's form.
std::string logTime(long long millis) {
    // The count starts at 09:00, hence the 9 * 3600; whole days then move the date on. With millis
    // = 54000010, seconds is 32400 + 54000 = 86400, which gives day 25 and 00:00:00.010.
    const long long seconds = 9 * 3600 + millis / 1000;
    const long long day = 24 + seconds / 86400;
    const long long inDay = seconds % 86400;
    char text[64];
    std::snprintf(text, sizeof text, "2026-12-%02lldT%02lld:%02lld:%02lld.%03lld+01:00", day,
                  inDay / 3600, inDay / 60 % 60, inDay % 60, millis % 1000);
    return text;
}

// Joins the fields as they are, without quoting: a message holding a comma, a quote or a line end
// must arrive already quoted and with its quotes doubled. Scan and volts are strings so that a
// caller can leave them empty.
std::string row(const std::string& time, const char* source, const std::string& scan, int channel,
                long long count, const std::string& volts, const std::string& message) {
    return time + "," + source + "," + scan + "," + std::to_string(channel) + ",0," +
           std::to_string(count) + "," + volts + ",1,24,bipolar,100.0064,1," + message + "\r\n";
}

std::string voltsText(double volts) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", volts);
    return text;
}

// A log as the program writes one: live readings on channel 0 between scans
// of three channels, a calibration and a reconnect now and then, and rows
// with quoted messages (a comma, a doubled quote, a line end inside quotes).
// Returns the number of rows.
long long writeLog(const std::filesystem::path& path, double megabytes) {
    // Binary mode leaves the \r\n ends as written, so that the running total in `written` matches
    // the bytes in the file.
    std::ofstream out(path, std::ios::binary);
    out << HEADER;
    // 200 MB becomes 209715200 bytes. The loop tests the size before each row, so the log ends at
    // the limit or past it by less than one row.
    const auto limit = static_cast<std::uintmax_t>(megabytes * 1024 * 1024);
    // The fixed seed makes the noise repeat from one run of the benchmark to the next, so figures
    // for the same size come from the same data.
    std::mt19937 random(36);
    std::normal_distribution<double> noise(0.0, 0.002);
    std::uintmax_t written = std::strlen(HEADER);
    long long rows = 0;
    long long scan = 0;
    while (written < limit) {
        const long long millis = rows * 1000 / ROWS_PER_SECOND;
        const std::string time = logTime(millis);
        // A sine of 4 V with a period of 2 pi * 600 s, about 63 minutes or 377000 rows. The noise
        // added later has a standard deviation of 2 mV.
        const double wave = 4.0 * std::sin(static_cast<double>(millis) / 600000.0);
        std::string line;
        // Must stay ahead of the calibration test: row 399999 satisfies both, and would otherwise
        // become a calibration.
        if (rows % ROWS_BETWEEN_RECONNECTS == ROWS_BETWEEN_RECONNECTS - 1) {
            line = time + ",reconnect,,,,,,1,24,bipolar,100.0064,1,Serial port time-out\r\n";
        } else if (rows % ROWS_BETWEEN_CALIBRATIONS == ROWS_BETWEEN_CALIBRATIONS - 1) {
            line = row(time, "offset calibration", "", 7, 0, "", "");
        } else if (rows % ROWS_BETWEEN_ODD_ROWS == 17) {
            // The message holds a line end inside its quotes, so this one row covers two lines of
            // text; the number of rows returned is therefore smaller than the number of lines.
            line = row(time, "live", "", 0, 4194304, voltsText(wave + noise(random)),
                       "\"note, with \"\"quotes\"\"\r\nand a second line\"");
        } else if (rows % 10 < 7) {
            // Seven rows in ten are live. The count scales 5 V to 8388607, so 2.5 V gives
            // 4194303.5, rounded to 4194304; a 4 V wave leaves room for the noise.
            const double volts = wave + noise(random);
            line =
                row(time, "live", "", 0, std::llround(volts / 5.0 * 8388607), voltsText(volts), "");
        } else {
            // Remainders 7, 8 and 9 become channels 1, 2 and 3. Dividing the wave by the channel
            // keeps the three curves apart, and the scan number moves on at channel 1, before its
            // row is built.
            const int channel = static_cast<int>(rows % 10) - 6;
            const double volts = wave / channel + noise(random);
            if (channel == 1) ++scan;
            line = row(time, "scan", std::to_string(scan), channel,
                       std::llround(volts / 5.0 * 8388607), voltsText(volts), "");
        }
        out << line;
        written += line.size();
        ++rows;
    }
    // Closing first flushes what is still buffered, so the test below also catches a disk that
    // fills up at the very end.
    out.close();
    if (!out) {
        std::fprintf(stderr, "plot_log_bench: can't write %s\n", path.c_str());
        std::exit(1);
    }
    return rows;
}

// One child's result. The status is its exit code, or 128 plus the signal number if a signal ended
// it.
struct Run {
    int status = -1;
    double wallSeconds = 0;
    double cpuSeconds = 0;
    double peakMegabytes = 0;
};

double timevalSeconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}

// Forks, sends the child's output to files and waits for that child by pid, so the usage returned
// is its own and not a sum over earlier runs. Each call overwrites the plot and the report at the
// paths given.
Run runPlot(const std::string& program, const std::filesystem::path& log,
            const std::filesystem::path& svg, const std::filesystem::path& report) {
    std::fflush(stdout);  // the child would write what is buffered again
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        std::FILE* out = std::freopen(report.c_str(), "w", stdout);
        std::FILE* err = std::freopen((report.string() + ".err").c_str(), "w", stderr);
        // _exit leaves out the exit handlers and stdio buffers inherited from the parent. 126
        // means the output could not be redirected, 127 that the program could not be started.
        if (out == nullptr || err == nullptr) ::_exit(126);
        ::execl(program.c_str(), program.c_str(), "plot", log.c_str(), "--output", svg.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    Run run;
    int status = 0;
    rusage usage{};
    // The fork's failure is tested first: wait4 with a pid of -1 would wait for any child instead.
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child) {
        std::perror("plot_log_bench: fork/wait4");
        std::exit(1);
    }
    run.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child killed by signal 9 is reported as 137, as a shell does.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.cpuSeconds = timevalSeconds(usage.ru_utime) + timevalSeconds(usage.ru_stime);
    run.peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kB on Linux
    return run;
}

// A file that can't be opened gives an empty string, so a missing plot is printed as 0.0 kB.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: plot_log_bench [--megabytes N] [--runs N] [--program PATH]...\n"
                 "  default: %.0f MB, %d runs, %s\n",
                 DEFAULT_MEGABYTES, DEFAULT_RUNS, KV_BINARY_DIR "/kvtool36");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    double megabytes = DEFAULT_MEGABYTES;
    int runs = DEFAULT_RUNS;
    std::vector<std::string> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Every option takes a value, so an argument in last place is either an option without one
        // or unknown; this also keeps argv[++i] below within range.
        if (i + 1 == argc) usage();
        if (argument == "--megabytes") {
            megabytes = std::atof(argv[++i]);
        } else if (argument == "--runs") {
            // Text that is no number counts as 0 and is raised to 1. At least one run is needed,
            // as the median and done.back() below read from a list that must not be empty.
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "--program") {
            programs.emplace_back(argv[++i]);
        } else {
            usage();
        }
    }
    // Written as a negation so that NaN is refused too, along with zero, negative sizes and text
    // that atof reads as 0.
    if (!(megabytes > 0)) usage();
    if (programs.empty()) programs.emplace_back(KV_BINARY_DIR "/kvtool36");

    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string and holds
    // the real folder name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "kvtool-plot-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("plot_log_bench: mkdtemp");
        return 1;
    }
    const std::filesystem::path folder = pattern;
    const std::filesystem::path log = folder / "large.csv";
    const auto writeStart = std::chrono::steady_clock::now();
    const long long rows = writeLog(log, megabytes);
    std::printf(
        "log: %s, %.1f MB, %lld rows, written in %.1f s\n", log.c_str(),
        static_cast<double>(std::filesystem::file_size(log)) / (1024.0 * 1024.0), rows,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - writeStart).count());
    std::printf("%d runs of each program; time and memory: median and worst of the runs\n\n", runs);

    std::string firstSvg;
    for (std::size_t p = 0; p < programs.size(); ++p) {
        // Each program has its own plot and report, but its runs share them: what is read back
        // below comes from the last run.
        const std::filesystem::path svg = folder / ("plot" + std::to_string(p) + ".svg");
        const std::filesystem::path report = folder / ("report" + std::to_string(p));
        std::vector<Run> done;
        for (int r = 0; r < runs; ++r) done.push_back(runPlot(programs[p], log, svg, report));
        // Returns the median and the largest value of one field. An even number of runs takes the
        // upper of the two middle values: with 4 runs, index 2, the third smallest.
        const auto medianOf = [&](auto field) {
            std::vector<double> values;
            for (const Run& run : done) values.push_back(field(run));
            std::sort(values.begin(), values.end());
            return std::make_pair(values[values.size() / 2], values.back());
        };
        const auto wall = medianOf([](const Run& run) { return run.wallSeconds; });
        const auto cpu = medianOf([](const Run& run) { return run.cpuSeconds; });
        const auto peak = medianOf([](const Run& run) { return run.peakMegabytes; });
        const std::string svgText = readFile(svg);
        std::printf("%s\n", programs[p].c_str());
        std::printf("  status %d; said: %s\n", done.back().status,
                    firstLine(readFile(report)).c_str());
        const std::string err = readFile(report.string() + ".err");
        if (!err.empty()) std::printf("  on stderr: %s\n", firstLine(err).c_str());
        std::printf("  peak memory   %8.1f MB (worst %.1f MB)\n", peak.first, peak.second);
        std::printf("  wall clock    %8.2f s  (worst %.2f s)\n", wall.first, wall.second);
        std::printf("  CPU           %8.2f s  (worst %.2f s)\n", cpu.first, cpu.second);
        std::printf("  plot          %8.1f kB", static_cast<double>(svgText.size()) / 1024.0);
        // The first program's plot stays in memory as the reference for the later ones.
        if (p == 0) {
            firstSvg = svgText;
            std::printf("\n");
        } else {
            std::printf(", %s the first program's\n",
                        svgText == firstSvg ? "byte for byte the same as" : "different from");
        }
    }
    // The overload with an error code doesn't throw when the removal fails, so the figures already
    // printed still end in status 0.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
