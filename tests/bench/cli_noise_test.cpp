// kvtool36 noise against the emulator's known noise and sine in virtual
// time: the figures against the levels set, the folded spectrum of a line
// too slow for the set rate, the settings put back (also after a signal),
// the refusals, and the same figures from the sweep, from plot --noise of
// its log and from the dashboard's API over the same readings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"
#include "plot/log_time.h"
#include "plot/noise_plot_command.h"
#include "web/noise_api.h"

namespace kvtool::testing {
namespace {

using Json = nlohmann::json;

// A bipolar 24-bit count in volts.
constexpr double COUNT_VOLTS = 10.0 / 16777216.0;

// Noise of `counts` at the model's reference setting on every channel, a
// sine on channels 0..5, channel `channel` configured.
struct Bench {
    explicit Bench(double counts, double sineHz = 0, double sineVolts = 0, int channel = 7)
        : world(options(counts, sineHz, sineVolts)) {
        writeConfiguration(world, [channel](SessionState& state) {
            state.channel = static_cast<std::int16_t>(channel);
        });
    }
    static EmulatorOptions options(double counts, double sineHz, double sineVolts) {
        EmulatorOptions options;
        options.signal.noiseCounts = counts;
        options.signal.sineHz = sineHz;
        options.signal.sineVolts = sineVolts;
        return options;
    }
    Json sweep(std::vector<std::string> arguments, DataLog* log = nullptr) {
        arguments.push_back("--format");
        arguments.push_back("json");
        const SubcommandResult result = runSubcommandIn(world, "noise", arguments, {.log = log});
        EXPECT_EQ(result.status, 0) << result.err;
        return Json::parse(result.out);
    }
    BenchWorld world;
};

// The emulator's noise at a setting: it grows with the root of the gain
// and the rate and with the filter, and shrinks with the root of the
// averaging; the rounding to whole counts adds 1/12 count^2.
double expectedSigmaCounts(const SessionState& state, double counts, double rate, int gain,
                           int averaging) {
    static constexpr double FILTER[] = {1, 2, 4};
    const double sigma =
        counts * std::sqrt(gain * rate / 10.0 / averaging) * FILTER[state.filterIndex];
    return std::sqrt(sigma * sigma + 1.0 / 12.0);
}

TEST(NoiseCommand, TheRmsNoiseAndTheResolutionAreTheEmulatorsSetLevel) {
    Bench bench(2.0);
    const Json rows = bench.sweep(
        {"--rates", "10,50", "--gains", "1,8", "--averaging", "1,4", "--count", "2048"});
    ASSERT_EQ(rows.size(), 8u);
    for (const Json& row : rows) {
        SCOPED_TRACE(row["sampleRateHz"].dump() + " Hz, gain " + row["gain"].dump() +
                     ", averaging " + row["averaging"].dump());
        const double sigma =
            expectedSigmaCounts(bench.world.state(), 2.0, row["sampleRateHz"].get<double>(),
                                row["gain"].get<int>(), row["averaging"].get<int>());
        const Json& stats = row["stats"];
        EXPECT_EQ(row["n"], 2048);
        EXPECT_NEAR(stats["sigmaCounts"].get<double>() / sigma, 1.0, 0.04);
        EXPECT_NEAR(stats["rmsMicrovolts"].get<double>() / (sigma * COUNT_VOLTS * 1e6), 1.0, 0.04);
        EXPECT_NEAR(stats["effectiveBits"].get<double>(), 24.0 - std::log2(sigma), 0.06);
        // Channel 7 sits at 0 V.
        EXPECT_NEAR(stats["meanVolts"].get<double>(), 0.0, 4 * COUNT_VOLTS);
        // White noise: the density floor is sigma sqrt(2 / rate) at the rate delivered.
        const double delivered = row["deliveredRateHz"].get<double>();
        EXPECT_NEAR(row["asd"]["floorVPerRootHz"].get<double>() /
                        (sigma * COUNT_VOLTS * std::sqrt(2.0 / delivered)),
                    1.0, 0.1);
    }
}

TEST(NoiseCommand, WhiteNoiseAllanDeviationFallsWithSlopeMinusOneHalf) {
    Bench bench(3.0);
    const Json rows = bench.sweep({"--rates", "50", "--count", "8192"});
    const Json& allan = rows[0]["allan"];
    const std::size_t used = allan["tauSeconds"].size() - 3;  // the last taus hold few terms
    ASSERT_GE(used, 8u);
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < used; ++i) {
        const double x = std::log(allan["tauSeconds"][i].get<double>());
        const double y = std::log(allan["adevVolts"][i].get<double>());
        sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    const double n = static_cast<double>(used);
    EXPECT_NEAR((n * sxy - sx * sy) / (n * sxx - sx * sx), -0.5, 0.1);
}

TEST(NoiseCommand, FindsTheTestSineAndNamesFoldedMains) {
    struct Case {
        const char* what;
        double sineHz;
        bool aliased;
        std::string label;
        bool folded;
    };
    // 199 Hz set at 9600 baud: the line delivers about 88 readings a second.
    const Case cases[] = {
        {"a 20 Hz sine", 20.0, true, "", false},
        {"50 Hz mains", 50.0, true, "mains 50 Hz", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench(1.0, c.sineHz, 0.002, 0);
        const Json row = bench.sweep({"--rates", "199", "--count", "4096"})[0];
        const double delivered = row["deliveredRateHz"].get<double>();
        EXPECT_GT(delivered, 60.0);
        EXPECT_LT(delivered, 100.0);
        EXPECT_EQ(row["aliased"], c.aliased);
        EXPECT_NEAR(row["setRateHz"].get<double>(), 199.2985, 1e-3);
        ASSERT_GE(row["peaks"].size(), 1u) << row["peaks"].dump();
        const Json& peak = row["peaks"][0];
        const double showsAt = c.folded ? delivered - c.sineHz : c.sineHz;
        EXPECT_NEAR(peak["hz"].get<double>(), showsAt, 2 * row["asd"]["binHz"].get<double>());
        EXPECT_NEAR(peak["amplitudeVolts"].get<double>() / 0.002, 1.0, 0.05);
        EXPECT_EQ(peak["label"], c.label);
        if (c.folded) {
            EXPECT_EQ(peak["foldedFromHz"], 50.0);
        } else {
            EXPECT_TRUE(peak["foldedFromHz"].is_null());
        }
    }
}

TEST(NoiseCommand, PutsBackTheSettingsItFoundAlsoAfterASignal) {
    for (const bool signalled : {false, true}) {
        SCOPED_TRACE(signalled ? "Ctrl-C in the second setting" : "the whole sweep");
        Bench bench(1.0);
        SignalAt signal(bench.world.device(), bench.world.clock,
                        bench.world.clock.now() + (signalled ? 120.0 : 1e9), 130,
                        SignalAt::Delivery::Once);
        const SubcommandResult result =
            runSubcommandIn(bench.world, "noise",
                            {"--rates", "50,100", "--gains", "8", "--averaging", "4", "--count",
                             "1000", "--format", "csv"},
                            {.device = &signal});
        EXPECT_EQ(result.status, signalled ? 130 : 0) << result.err;
        const auto rows = csvRowsOf(result.out);
        EXPECT_EQ(rows.size(), signalled ? 1u : 2u) << result.out;
        // The module is as the configuration left it: 10 Hz, gain 1, no averaging.
        const ConverterSetup& setup = bench.world.emulator.setup();
        EXPECT_EQ(setup.rateCode, 1953);
        EXPECT_EQ(setup.gain, 1);
        EXPECT_EQ(setup.averagingExponent, 0);
        if (signalled) {
            EXPECT_NE(result.err.find("the settings found are back"), std::string::npos)
                << result.err;
        }
    }
}

TEST(NoiseCommand, RefusesValuesOutsideTheLimitsBeforeTheLine) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--rates", "5"}, "the sample rate must be from 10 to 1027 Hz, not 5"},
        {{"--gains", "3"}, "the gain must be a power of two from 1 to 128, not 3"},
        {{"--averaging", "6"}, "the averaging must be a power of two from 1 to 32768, not 6"},
        {{"--rates", "10,,50"}, "--rates takes a list such as 1,4,16"},
        {{"--report", "noise.png"}, "--report must name a .svg or .html file, not 'noise.png'"},
        {{"--count", "3", "--seconds", "2"}, "--count and --seconds exclude each other"},
        {{"--format", "xml"}, "--format must be text, markdown, csv or json, not 'xml'"},
        {{"--band", "9:3"}, "--band must be LO:HI in Hz, LO below HI"},
    };
    for (const auto& [arguments, message] : cases) {
        Bench bench(1.0);
        const SubcommandResult result = runSubcommandIn(bench.world, "noise", arguments);
        EXPECT_EQ(result.status, 2) << arguments.front();
        EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
        EXPECT_TRUE(bench.world.hostBytes().empty()) << arguments.front();
    }
}

// A --log file that keeps its rows.
class RecordingLog : public DataLog {
  public:
    void record(const LogRow& row) override { lines += csvLine(row); }
    std::string lines;
};

TEST(NoiseCommand, TheSweepItsLogAndTheApiGiveTheSameFigures) {
    Bench bench(2.0, 20.0, 0.001, 0);
    RecordingLog log;
    const Json sweep = bench.sweep({"--rates", "10,199", "--count", "600", "--band", "1:40"}, &log);
    ASSERT_EQ(sweep.size(), 2u);
    const std::string logText = csvHeaderLine() + log.lines;
    const std::string path =
        (std::filesystem::temp_directory_path() / "kvtool36-noise-agree.csv").string();
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(logText.data(), 1, logText.size(), file);
        std::fclose(file);
    }

    // The log through plot --noise: its figure columns are the sweep's.
    std::ostringstream plotOut, plotErr;
    ASSERT_EQ(runNoisePlotCommand({"--noise", path, "--format", "csv", "--band", "1:40"}, plotOut,
                                  plotErr),
              0)
        << plotErr.str();
    const auto plotted = csvRowsOf(plotOut.str());
    std::ostringstream sweepCsv;
    {
        Bench again(2.0, 20.0, 0.001, 0);
        const SubcommandResult result = runSubcommandIn(
            again.world, "noise",
            {"--rates", "10,199", "--count", "600", "--band", "1:40", "--format", "csv"});
        sweepCsv << result.out;
    }
    const auto swept = csvRowsOf(sweepCsv.str());
    ASSERT_EQ(plotted.size(), 2u);
    ASSERT_EQ(swept.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // source, channel, rate, averaging, gain against rate, averaging, gain.
        EXPECT_EQ(std::vector<std::string>(plotted[i].begin() + 5, plotted[i].end()),
                  std::vector<std::string>(swept[i].begin() + 3, swept[i].end()));
    }

    // The log's readings through the dashboard's ring and /api/noise.
    ReadingRing ring(65536);
    for (const auto& row : csvRowsOf(logText)) {
        if (row[SOURCE] != "live") continue;
        WebReading reading;
        reading.unixSeconds = static_cast<double>(*parseLogTime(row[TIME])) * 1e-6;
        reading.count = std::stod(row[COUNT]);
        reading.channel = static_cast<std::int16_t>(std::stoi(row[CHANNEL]));
        reading.gain = static_cast<std::int16_t>(std::stoi(row[GAIN]));
        reading.sampleRateHz = std::stof(row[10]);
        reading.averaging = std::stof(row[11]);
        ring.push(reading);
    }
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string from = std::to_string(1 + 600 * i), to = std::to_string(600 * (i + 1));
        const Json api =
            Json::parse(noiseAnswer(ring, {{"from", from}, {"to", to}, {"band", "1:40"}}).body);
        const Json& row = sweep[i];
        EXPECT_EQ(api["n"], row["n"]);
        EXPECT_EQ(api["aliased"], row["aliased"]);
        EXPECT_NEAR(api["setRateHz"].get<double>(), row["setRateHz"].get<double>(), 1e-3);
        EXPECT_DOUBLE_EQ(api["deliveredRateHz"].get<double>(),
                         row["deliveredRateHz"].get<double>());
        for (const char* field :
             {"meanVolts", "sigmaVolts", "peakToPeakVolts", "effectiveBits", "noiseFreeBits"}) {
            EXPECT_DOUBLE_EQ(api["stats"][field].get<double>(), row["stats"][field].get<double>())
                << field;
        }
        EXPECT_DOUBLE_EQ(api["asd"]["floorVPerRootHz"].get<double>(),
                         row["asd"]["floorVPerRootHz"].get<double>());
        EXPECT_DOUBLE_EQ(api["band"]["rmsVolts"].get<double>(),
                         row["band"]["rmsVolts"].get<double>());
        EXPECT_EQ(api["peaks"].size(), row["peaks"].size());
    }
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace kvtool::testing
