/*
 * Builds nlohmann::json values from readings, batches and error messages and dumps each as compact
 * text. A single reading and the readings inside a batch go through the same helper, so both carry
 * the same keys.
 */
#include "web/web_json.h"

#include <nlohmann/json.hpp>

namespace kvtool {

namespace {

// The text form of the voltage is not passed on; clients get the number.
nlohmann::json readingObject(const WebReading& reading) {
    return {{"seq", reading.sequence},       {"t", reading.unixSeconds},
            {"count", reading.count},        {"volts", reading.volts},
            {"channel", reading.channel},    {"ext", reading.extCode},
            {"gain", reading.gain},          {"wordBits", reading.wordBits},
            {"unipolar", reading.unipolar},  {"sampleRateHz", reading.sampleRateHz},
            {"averaging", reading.averaging}};
}

}  // namespace

std::string errorJson(const std::string& message, const std::string& field) {
    nlohmann::json object = {{"error", message}};
    if (!field.empty()) object["field"] = field;
    return object.dump();
}

std::string readingJson(const WebReading& reading) {
    return readingObject(reading).dump();
}

std::string batchJson(const ReadingBatch& batch) {
    // Made an array explicitly, so that an empty batch gives [] and not null.
    nlohmann::json readings = nlohmann::json::array();
    for (const WebReading& reading : batch.readings) readings.push_back(readingObject(reading));
    return nlohmann::json{
        {"readings", std::move(readings)}, {"skipped", batch.skipped}, {"latest", batch.latest}}
        .dump();
}

}  // namespace kvtool
