// The subcommands' exit statuses.
#pragma once

namespace kvtool {

inline constexpr int SUBCOMMAND_DONE = 0;
inline constexpr int SUBCOMMAND_FAILED = 1;  // module or port failure
inline constexpr int SUBCOMMAND_USAGE = 2;

}  // namespace kvtool
