// The JSON texts the API answers with that do not depend on the module.
#pragma once

#include <string>

#include "web/reading_ring.h"

namespace kvtool {

// {"error": message} and, when given, {"field": field}.
std::string errorJson(const std::string& message, const std::string& field = {});

// One reading as the API and the stream carry it.
std::string readingJson(const WebReading& reading);

// {"readings": [...], "skipped": n, "latest": n}
std::string batchJson(const ReadingBatch& batch);

}  // namespace kvtool
