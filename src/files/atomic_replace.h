// Replacing a file so that a crash or a full disk never leaves half of it:
// the configuration and the plot are both saved through it.
#pragma once

#include <string>
#include <string_view>

namespace kvtool {

// Writes the content to a new temporary file beside the target (unique name,
// created exclusively), flushes it to the disk and renames it over the target,
// so that the target holds either the old content or the new, never a part.
// The new file keeps the old one's permission bits, or gets 0644 under the
// umask. A target that is a symbolic link is saved through it (the file it
// points to is replaced and the link stays). False on any failure, with
// `error` (when given) set to the errno of the step that failed; the
// temporary file is then removed and the target is untouched.
bool replaceFileAtomically(const std::string& path, std::string_view content, int* error = nullptr);

}  // namespace kvtool
