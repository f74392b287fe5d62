// The file side of KVTOOL36.CFG: reading its bytes. It is saved through
// replaceFileAtomically (files/atomic_replace.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kvtool {

// More than any settings file needs; a larger file is read up to this size
// (the text after it could never be part of the five lines anyway).
inline constexpr std::size_t CONFIG_READ_LIMIT = 64 * 1024;

// What `error` holds when the path names something that is not a regular
// file (a directory, a FIFO, a device).
inline constexpr int NOT_A_REGULAR_FILE = -1;

// The bytes of the file, at most CONFIG_READ_LIMIT of them. Empty when the
// path cannot be opened or is not a regular file (a directory, a FIFO or a
// device is never waited on), with `error` (when given) set to the errno of
// the step that failed (ENOENT: there is no file) or NOT_A_REGULAR_FILE.
std::optional<std::string> readConfigurationFile(const std::string& path, int* error = nullptr);

}  // namespace kvtool
