// The file side of KVTOOL36.CFG: reading its bytes and replacing it safely.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kvtool {

// More than any settings file needs; a larger file is read up to this size
// (the text after it could never be part of the five lines anyway).
inline constexpr std::size_t CONFIG_READ_LIMIT = 64 * 1024;

// The bytes of the file, at most CONFIG_READ_LIMIT of them. Empty when the
// path cannot be opened or is not a regular file (a directory, a FIFO or a
// device is never waited on).
std::optional<std::string> readConfigurationFile(const std::string& path);

// Writes the content to a new temporary file beside the target (unique name,
// created exclusively), flushes it to the disk and renames it over the target,
// so that the target holds either the old content or the new, never a part.
// The new file keeps the old one's permission bits, or gets 0644 under the
// umask. False on any failure, with `error` (when given) set to the errno of
// the step that failed; the temporary file is then removed and the target is
// untouched. The configuration and the plot are both saved through it.
bool replaceFileAtomically(const std::string& path, std::string_view content, int* error = nullptr);

}  // namespace kvtool
