// Who holds a serial device that another program has taken, as far as the
// system tells (its lock table, the descriptors of the processes this user
// may look at): for the "in use by another program" failure.
#pragma once

#include <optional>
#include <string>

namespace kvtool {

// "minicom, PID 4242" for the process other than this one that holds a lock
// on `devicePath`, or else has it open; nothing when none can be seen.
std::optional<std::string> describeDeviceHolder(const std::string& devicePath);

}  // namespace kvtool
