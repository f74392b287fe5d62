// The screens' notice of a data log that could not be written.
#pragma once

#include <string_view>

#include "console/screen.h"
#include "console/screen_session.h"

namespace kvtool {

inline constexpr std::string_view LOG_FAILURE_STATUS = "Data log write failed";

// Shows "Data log write failed" from column 57 of the status line (or of
// `row`, for a screen whose row 25 is full) when a write has failed since the
// last call, once per failure, and puts the cursor back. Each screen calls it
// where the message is not covered at once.
void showLogFailure(Session& session, int row = SCREEN_ROWS);

}  // namespace kvtool
