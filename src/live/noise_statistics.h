// The noise statistics behind the RESOLUTION column: the raw counts of the
// live readings in blocks of statSampleCount, the sample standard deviation of
// each complete block, and the number of noise bits it amounts to.
#pragma once

#include "core/session_state.h"

namespace kvtool {

// Adds one printed reading's count to the block; on the block's last count
// sets countSd and starts a new block.
void updateStatistics(NoiseStatistics& state, double count);

// noiseBits = the number of halvings that bring countSd below 1.
void computeNoiseBits(NoiseStatistics& state);

}  // namespace kvtool
