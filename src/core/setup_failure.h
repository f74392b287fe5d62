// What a run needs could not be set up: the system refused a descriptor, a
// pipe, random bytes or a socket to listen on, the terminal cannot be used,
// the FFT library could not plan a transform. The message names what and why.
#pragma once

#include "core/program_failure.h"

namespace kvtool {

struct SetupFailure : ProgramFailure {};

}  // namespace kvtool
