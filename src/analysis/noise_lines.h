// Lines in a spectral density that stand above the noise around them, with
// their frequency and amplitude, and mains hum (50 or 60 Hz and their
// harmonics) named as such, also where it has folded below the Nyquist
// frequency of readings taken too slowly.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "analysis/noise_density.h"

namespace kvtool {

struct SpectralPeak {
    double hz = 0.0;  // where it shows in the density
    double vPerRootHz = 0.0;
    double amplitudeVolts = 0.0;  // of the sine that makes it
    // "mains 50 Hz", "mains 60 Hz, harmonic 3", or empty.
    std::string label;
    // The frequency it has folded from, when the line it is came from above
    // the Nyquist frequency; empty otherwise.
    std::optional<double> foldedFromHz;
};

// The flat-band floor in V^2/Hz: the mean of the density from a tenth of the
// Nyquist frequency to just below it, with the bins of lines (above ten
// times the band's median) and their neighbours left out. 0 for a density
// too short to have such a band.
double densityFloor(const SpectralDensity& density);

// At most `most` lines, the strongest first. `bandTopHz` is where the
// converter's own band ends (half its set rate): mains harmonics up to it are
// looked for, folded at the readings' rate `sampleRateHz`.
std::vector<SpectralPeak> findPeaks(const SpectralDensity& density, double floorPowerPerHz,
                                    double sampleRateHz, double bandTopHz, std::size_t most = 12);

}  // namespace kvtool
