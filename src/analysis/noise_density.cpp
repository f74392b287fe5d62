#include "analysis/noise_density.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>

#include "core/setup_failure.h"

namespace kvtool {

namespace {

constexpr std::size_t SHORTEST_SEGMENT = 16;
constexpr std::size_t LONGEST_SEGMENT = 4096;
constexpr std::size_t SEGMENTS_AT_LEAST = 4;

// FFTW's planner is not thread-safe (its execution is): the dashboard's
// threads may ask for a spectrum at the same time.
std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}

struct FftwFree {
    void operator()(void* memory) const { fftw_free(memory); }
};

class RealTransform {
  public:
    explicit RealTransform(std::size_t length)
        : length_(length),
          input_(static_cast<double*>(fftw_malloc(sizeof(double) * length))),
          output_(
              static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * (length / 2 + 1)))) {
        if (!input_ || !output_) throw std::bad_alloc();
        std::lock_guard<std::mutex> lock(plannerMutex());
        plan_ = fftw_plan_dft_r2c_1d(static_cast<int>(length), input_.get(), output_.get(),
                                     FFTW_ESTIMATE);
        if (plan_ == nullptr) throw SetupFailure{{"the FFT library could not plan a transform"}};
    }
    ~RealTransform() {
        std::lock_guard<std::mutex> lock(plannerMutex());
        fftw_destroy_plan(plan_);
    }
    RealTransform(const RealTransform&) = delete;
    RealTransform& operator=(const RealTransform&) = delete;

    double* input() { return input_.get(); }
    const fftw_complex* output() const { return output_.get(); }
    void run() { fftw_execute(plan_); }

  private:
    std::size_t length_;
    std::unique_ptr<double, FftwFree> input_;
    std::unique_ptr<fftw_complex, FftwFree> output_;
    fftw_plan plan_ = nullptr;
};

}  // namespace

std::size_t welchSegmentLength(std::size_t readings) {
    if (readings < SHORTEST_SEGMENT * SEGMENTS_AT_LEAST) return 0;
    std::size_t length = SHORTEST_SEGMENT;
    while (length * 2 <= readings / SEGMENTS_AT_LEAST && length * 2 <= LONGEST_SEGMENT) length *= 2;
    return length;
}

SpectralDensity welchDensity(const std::vector<double>& values, double sampleRateHz,
                             std::size_t segmentLength) {
    SpectralDensity density;
    const std::size_t length =
        segmentLength != 0 ? segmentLength : welchSegmentLength(values.size());
    if (length < 2 || values.size() < length || !(sampleRateHz > 0.0)) return density;
    const std::size_t hop = length / 2;
    const std::size_t bins = length / 2 + 1;

    // The periodic Hann window, as spectral estimates use it.
    std::vector<double> window(length);
    double windowPower = 0.0;
    for (std::size_t i = 0; i < length; ++i) {
        window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                         static_cast<double>(length));
        windowPower += window[i] * window[i];
    }

    RealTransform transform(length);
    std::vector<double> sum(bins, 0.0);
    std::size_t segments = 0;
    for (std::size_t start = 0; start + length <= values.size(); start += hop, ++segments) {
        double mean = 0.0;
        for (std::size_t i = 0; i < length; ++i) mean += values[start + i];
        mean /= static_cast<double>(length);
        double* in = transform.input();
        for (std::size_t i = 0; i < length; ++i) in[i] = (values[start + i] - mean) * window[i];
        transform.run();
        const fftw_complex* out = transform.output();
        for (std::size_t k = 0; k < bins; ++k)
            sum[k] += out[k][0] * out[k][0] + out[k][1] * out[k][1];
    }

    density.segments = segments;
    density.segmentLength = length;
    density.binHz = sampleRateHz / static_cast<double>(length);
    density.hz.resize(bins);
    density.powerPerHz.resize(bins);
    density.vPerRootHz.resize(bins);
    const double scale = 1.0 / (sampleRateHz * windowPower * static_cast<double>(segments));
    for (std::size_t k = 0; k < bins; ++k) {
        // One-sided: every bin but DC and the Nyquist bin holds its negative twin.
        const bool twin = k != 0 && !(length % 2 == 0 && k == length / 2);
        density.hz[k] = static_cast<double>(k) * density.binHz;
        density.powerPerHz[k] = sum[k] * scale * (twin ? 2.0 : 1.0);
        density.vPerRootHz[k] = std::sqrt(density.powerPerHz[k]);
    }
    return density;
}

double bandRms(const SpectralDensity& density, double loHz, double hiHz) {
    double power = 0.0;
    for (std::size_t k = 1; k < density.hz.size(); ++k) {
        if (density.hz[k] >= loHz && density.hz[k] <= hiHz) power += density.powerPerHz[k];
    }
    return std::sqrt(power * density.binHz);
}

}  // namespace kvtool
