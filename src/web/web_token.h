// The token that guards the dashboard off loopback.
#pragma once

#include <string>
#include <string_view>

namespace kvtool {

// 32 random bytes as 64 hexadecimal digits; throws SetupFailure when the
// system gives no randomness.
std::string generateWebToken();

// Equal texts, in a time that does not depend on where they differ.
bool tokensMatch(std::string_view given, std::string_view expected);

// A token file's first line without its line end and blanks around it;
// empty when the file cannot be read or holds no token (`why` says which).
std::string readTokenFile(const std::string& path, std::string& why);

}  // namespace kvtool
