// GET /api/noise: the noise analysis of a span of the ring's readings, as
// JSON. A pure function of the ring and the query's parameters, so that the
// HTTP side only routes to it; the noise subcommand writes its JSON rows with
// the same object.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "analysis/noise_analysis.h"
#include "web/reading_ring.h"

namespace kvtool {

// Without from and to: the latest readings, this many.
inline constexpr std::uint64_t NOISE_DEFAULT_READINGS = 4096;

struct NoiseAnswer {
    int status = 200;
    std::string body;  // JSON
};

// The parameters as the query gave them: from, to (sequence numbers), band
// (LO:HI in Hz), channel (0..7; the newest reading's channel when left out).
// A parameter that does not read is answered with 400 and changes nothing.
NoiseAnswer noiseAnswer(const ReadingRing& ring,
                        const std::multimap<std::string, std::string>& parameters);

// The analysis's own fields (setRateHz ... allan), with null for a section
// that too few readings cannot give.
nlohmann::json noiseAnalysisJson(const NoiseAnalysis& analysis);

}  // namespace kvtool
