// Writes a whole file or nothing: the text goes to a temporary file in the
// same folder, which then takes the file's name in one step, so a failed run
// leaves neither a half file nor a damaged earlier one.
#pragma once

#include <string>
#include <string_view>

namespace kvtool {

// Empty when written; otherwise why not, for the operator.
std::string writeFileAtomically(const std::string& path, std::string_view text);

}  // namespace kvtool
