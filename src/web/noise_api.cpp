#include "web/noise_api.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "core/setup_failure.h"
#include "web/web_json.h"

namespace kvtool {

namespace {

constexpr int HIGHEST_CHANNEL_NUMBER = 7;

struct BadParameter {
    std::string message;
    std::string field;
};

const std::string* parameter(const std::multimap<std::string, std::string>& parameters,
                             const std::string& name) {
    const auto found = parameters.find(name);
    return found == parameters.end() ? nullptr : &found->second;
}

std::optional<std::uint64_t> wholeParameter(
    const std::multimap<std::string, std::string>& parameters, const std::string& name) {
    const std::string* text = parameter(parameters, name);
    if (text == nullptr) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc{} || end != text->data() + text->size()) {
        throw BadParameter{name + " must be a whole number, not '" + *text + "'", name};
    }
    return value;
}

std::optional<double> hertz(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) ||
        value < 0) {
        return std::nullopt;
    }
    return value;
}

// "LO:HI" in Hz, LO below HI.
std::pair<double, double> bandParameter(const std::string& text) {
    const auto colon = text.find(':');
    const auto lo = colon == std::string::npos ? std::nullopt : hertz(text.substr(0, colon));
    const auto hi = colon == std::string::npos ? std::nullopt : hertz(text.substr(colon + 1));
    if (!lo || !hi || !(*lo < *hi)) {
        throw BadParameter{"band must be LO:HI in Hz, LO below HI, not '" + text + "'", "band"};
    }
    return {*lo, *hi};
}

nlohmann::json orNull(const std::optional<double>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json noiseAnalysisJson(const NoiseAnalysis& analysis) {
    nlohmann::json json = {
        {"n", analysis.readings},
        {"setRateHz", analysis.setRateHz},
        {"deliveredRateHz", analysis.deliveredRateHz},
        {"nyquistHz", analysis.nyquistHz},
        {"setNyquistHz", analysis.setRateHz / 2.0},
        {"aliased", analysis.aliased},
        {"foldedFromHz", orNull(analysis.foldedFromHz)},
        {"stats", nullptr},
        {"histogram", nullptr},
        {"asd", nullptr},
        {"band", nullptr},
        {"peaks", nlohmann::json::array()},
        {"allan", nullptr},
    };
    if (const auto& stats = analysis.stats) {
        json["stats"] = {
            {"meanVolts", stats->meanVolts},
            {"sigmaVolts", stats->sigmaVolts},
            {"peakToPeakVolts", stats->peakToPeakVolts},
            {"meanCount", stats->meanCount},
            {"sigmaCounts", stats->sigmaCounts},
            {"peakToPeakCounts", stats->peakToPeakCounts},
            {"effectiveBits", stats->effectiveBits},
            {"noiseFreeBits", stats->noiseFreeBits},
            {"rmsMicrovolts", stats->sigmaVolts * 1e6},
            {"peakToPeakMicrovolts", stats->peakToPeakVolts * 1e6},
        };
    }
    if (const auto& histogram = analysis.histogram) {
        json["histogram"] = {{"edgesVolts", histogram->edgesVolts}, {"counts", histogram->counts}};
    }
    if (const auto& density = analysis.density) {
        json["asd"] = {
            {"hz", density->hz},
            {"vPerRootHz", density->vPerRootHz},
            {"floorVPerRootHz", analysis.floorVPerRootHz()},
            {"floorNvPerRootHz", analysis.floorVPerRootHz() * 1e9},
            {"window", "hann"},
            {"segments", density->segments},
            {"segmentLength", density->segmentLength},
            {"binHz", density->binHz},
        };
    }
    if (const auto& band = analysis.band) {
        json["band"] = {{"loHz", band->loHz}, {"hiHz", band->hiHz}, {"rmsVolts", band->rmsVolts}};
    }
    for (const SpectralPeak& peak : analysis.peaks) {
        json["peaks"].push_back({{"hz", peak.hz},
                                 {"vPerRootHz", peak.vPerRootHz},
                                 {"amplitudeVolts", peak.amplitudeVolts},
                                 {"label", peak.label},
                                 {"foldedFromHz", orNull(peak.foldedFromHz)}});
    }
    if (const auto& allan = analysis.allan) {
        json["allan"] = {{"tauSeconds", allan->tauSeconds}, {"adevVolts", allan->adevVolts}};
    }
    return json;
}

NoiseAnswer noiseAnswer(const ReadingRing& ring,
                        const std::multimap<std::string, std::string>& parameters) {
    std::optional<std::uint64_t> from, to, channelAsked;
    NoiseOptions options;
    try {
        from = wholeParameter(parameters, "from");
        to = wholeParameter(parameters, "to");
        channelAsked = wholeParameter(parameters, "channel");
        if (channelAsked && *channelAsked > HIGHEST_CHANNEL_NUMBER) {
            throw BadParameter{"channel must be from 0 to 7", "channel"};
        }
        if (const std::string* band = parameter(parameters, "band")) {
            const auto [lo, hi] = bandParameter(*band);
            options.bandLoHz = lo;
            options.bandHiHz = hi;
        }
        if (from && to && *to < *from) throw BadParameter{"to must not be below from", "to"};
    } catch (const BadParameter& bad) {
        return {400, errorJson(bad.message, bad.field)};
    }

    const std::uint64_t latest = ring.latest();
    const std::uint64_t capacity = ring.capacity();
    std::uint64_t last = std::min(to.value_or(latest), latest);
    std::uint64_t first = 0;
    if (from) {
        first = std::max<std::uint64_t>(*from, 1);
        // A span longer than the ring holds ends where the ring would.
        if (!to) last = std::min(last, first + capacity - 1);
    } else {
        first = last >= NOISE_DEFAULT_READINGS ? last - NOISE_DEFAULT_READINGS + 1 : 1;
    }
    std::vector<WebReading> readings;
    if (last >= first && first >= 1) {
        readings =
            ring.since(first - 1, static_cast<std::size_t>(std::min(last - first + 1, capacity)))
                .readings;
    }

    // One channel, under the word and polarity of its newest reading: a
    // count means something else under another.
    std::optional<int> channel;
    if (channelAsked) channel = static_cast<int>(*channelAsked);
    const WebReading* newest = nullptr;
    for (auto it = readings.rbegin(); it != readings.rend(); ++it) {
        if (!channel || it->channel == *channel) {
            newest = &*it;
            break;
        }
    }
    NoiseSeries series;
    std::uint64_t usedFrom = 0, usedTo = 0;
    bool settingsChanged = false;
    if (newest != nullptr) {
        channel = newest->channel;
        series.wordBits = newest->wordBits;
        series.unipolar = newest->unipolar;
        series.setRateHz = newest->averaging > 0 ? newest->sampleRateHz / newest->averaging : 0.0;
        for (const WebReading& reading : readings) {
            if (reading.channel != *channel || reading.wordBits != newest->wordBits ||
                reading.unipolar != newest->unipolar) {
                continue;
            }
            if (reading.gain != newest->gain || reading.sampleRateHz != newest->sampleRateHz ||
                reading.averaging != newest->averaging || reading.extCode != newest->extCode) {
                settingsChanged = true;
            }
            if (usedFrom == 0) usedFrom = reading.sequence;
            usedTo = reading.sequence;
            series.seconds.push_back(reading.unixSeconds);
            series.counts.push_back(reading.count);
        }
    }
    nlohmann::json json;
    try {
        json = noiseAnalysisJson(analyseNoise(series, options));
    } catch (const SetupFailure& failure) {
        // On the web server's thread: an answer, never the program's end.
        return {500, errorJson(failure.message, "")};
    }
    json["from"] = usedFrom;
    json["to"] = usedTo;
    json["channel"] = channel ? nlohmann::json(*channel) : nlohmann::json(nullptr);
    json["settingsChanged"] = settingsChanged;
    json["latest"] = latest;
    return {200, json.dump()};
}

}  // namespace kvtool
