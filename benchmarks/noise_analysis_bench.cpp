// What the noise analysis costs: 1,000,000 readings (white noise of 3
// counts at 88 readings a second with a 20 Hz line and 50 Hz mains folded
// from a set rate of 199 Hz) analysed several times, the whole analysis
// (statistics, histogram, spectral density, floor, lines, Allan deviation)
// and its parts alone; then the dashboard's answer to the page's noise views
// over a full ring of readings (the JSON included). Prints the median
// wall-clock time of each; asserts nothing.
//
//     build/bench/noise_analysis_bench [READINGS] [RUNS]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "analysis/noise_analysis.h"
#include "web/noise_api.h"
#include "web/reading_ring.h"

namespace {

double medianMilliseconds(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t readings = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const double rate = 88.0;
    kvtool::NoiseSeries series;
    series.setRateHz = 199.0;
    std::mt19937_64 generator(36);
    std::normal_distribution<double> gaussian(0.0, 3.0);
    const double count = kvtool::voltsPerCount(24, false);
    for (std::size_t i = 0; i < readings; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double lines = 1e-4 * std::sin(2 * std::numbers::pi * 20.0 * t) +
                             5e-5 * std::sin(2 * std::numbers::pi * 50.0 * t);
        series.seconds.push_back(1.8e9 + t);
        series.counts.push_back(std::round(8388608.0 + lines / count + gaussian(generator)));
    }
    std::vector<double> volts(series.counts.begin(), series.counts.end());
    for (double& value : volts) value = (value - 8388608.0) * count;

    kvtool::NoiseAnalysis result;
    const double whole = medianMilliseconds(runs, [&] { result = kvtool::analyseNoise(series); });
    const double density =
        medianMilliseconds(runs, [&] { (void)kvtool::welchDensity(volts, rate); });
    const double allan =
        medianMilliseconds(runs, [&] { (void)kvtool::overlappingAllanDeviation(volts, rate); });

    std::printf("noise analysis of %zu readings, median of %d runs:\n", readings, runs);
    std::printf("  whole analysis      %8.1f ms\n", whole);
    std::printf("  spectral density    %8.1f ms (%zu segments of %zu)\n", density,
                result.density ? result.density->segments : 0,
                result.density ? result.density->segmentLength : 0);
    std::printf("  Allan deviation     %8.1f ms (%zu taus)\n", allan,
                result.allan ? result.allan->tauSeconds.size() : 0);
    if (result.stats) {
        std::printf("  sigma %.3f counts, floor %.1f nV/rtHz, %zu lines", result.stats->sigmaCounts,
                    result.floorVPerRootHz() * 1e9, result.peaks.size());
        for (const kvtool::SpectralPeak& peak : result.peaks)
            std::printf("; %.2f Hz %s", peak.hz, peak.label.c_str());
        std::printf("\n");
    }

    // The page asks for the readings since the window's last gap, at most
    // the ring's whole span: the answer it redraws its three views from.
    constexpr std::size_t RING = 65536;
    kvtool::ReadingRing ring(RING);
    for (std::size_t i = 0; i < std::min(RING, readings); ++i) {
        kvtool::WebReading reading;
        reading.unixSeconds = series.seconds[i];
        reading.count = series.counts[i];
        reading.volts = static_cast<float>(volts[i]);
        reading.channel = 7;
        reading.sampleRateHz = 199.0f;
        ring.push(reading);
    }
    const std::multimap<std::string, std::string> whole_ring = {
        {"from", "1"}, {"to", std::to_string(ring.latest())}};
    std::size_t answerBytes = 0;
    const double answer = medianMilliseconds(
        runs, [&] { answerBytes = kvtool::noiseAnswer(ring, whole_ring).body.size(); });
    std::printf("  the page's noise answer over %llu readings %8.1f ms (%zu bytes of JSON)\n",
                static_cast<unsigned long long>(ring.latest()), answer, answerBytes);
    return 0;
}
