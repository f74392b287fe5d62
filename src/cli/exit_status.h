// The subcommands' exit statuses.
#pragma once

namespace kvtool {

inline constexpr int SUBCOMMAND_DONE = 0;
// The module or the port failed, or a run ended without its data (no
// reading at all, a scan cut short by a full buffer).
inline constexpr int SUBCOMMAND_FAILED = 1;
// The command line, the --config file or a value outside the limits.
inline constexpr int SUBCOMMAND_USAGE = 2;
// The data log (--log) or standard output stopped taking rows: the rows
// written hold whole rows only, but some are missing.
inline constexpr int SUBCOMMAND_OUTPUT_FAILED = 3;

}  // namespace kvtool
