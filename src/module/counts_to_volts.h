// The one conversion of a count into volts and the form of its volts, shared
// by the live reading screen, the scan data table and the data log.
#pragma once

#include <string>
#include <string_view>

#include "core/count_scale.h"
#include "core/session_state.h"

namespace kvtool {

// The count read under the current wordLengthFlag and polarityCode, in volts:
// 0..5 V unipolar, -5..+5 V bipolar.
float countsToVolts(const ConverterSettings& state, double count);

// The screens' volts field (12 characters), console/volts_field.h.
inline constexpr std::string_view VOLTS_FIELD_FORMAT = "   ##.######";

// The digits of the volts field, without the blanks before them
// ("2.358597", "-5.000000"): the data log's volts.
std::string voltsDigits(float volts);

}  // namespace kvtool
