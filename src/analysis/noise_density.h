// The amplitude spectral density of evenly spaced readings by Welch's method:
// Hann-windowed segments overlapping by half, each with its mean taken out,
// their periodograms averaged, one-sided, in V/sqrt(Hz).
#pragma once

#include <cstddef>
#include <vector>

namespace kvtool {

struct SpectralDensity {
    std::vector<double> hz;          // 0 to the Nyquist frequency, one bin apart
    std::vector<double> powerPerHz;  // V^2/Hz, one-sided
    std::vector<double> vPerRootHz;  // its square root
    double binHz = 0.0;
    std::size_t segments = 0;
    std::size_t segmentLength = 0;
};

// The segment length chosen for n readings: the largest power of two at most
// n / 4 (so that at least seven segments are averaged), from 16 to 4096; 0
// when n is below 64.
std::size_t welchSegmentLength(std::size_t readings);

// `segmentLength` 0 chooses it; fewer readings than one segment give an
// empty density. Safe to call from several threads at once.
SpectralDensity welchDensity(const std::vector<double>& values, double sampleRateHz,
                             std::size_t segmentLength = 0);

// The RMS of the density between loHz and hiHz (the bins whose centre lies
// there, the DC bin left out): the square root of its integral.
double bandRms(const SpectralDensity& density, double loHz, double hiHz);

}  // namespace kvtool
