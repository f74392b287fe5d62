#include "link/tokens.h"

#include <array>

namespace kvtool {

namespace {

// Indexed by code; code 7 has no text.
constexpr std::array<std::string_view, 12> ERROR_CODE_TEXTS = {
    "Communication check error",
    "ChkSum error",
    "CmdPending error",
    "Master reset code",
    "Drdy error",
    "sign-on error",
    "Baud error",
    "",
    "Pass through error",
    "Data request error",
    "Scan error",
    "A/D power up error",
};

}  // namespace

std::string_view errorCodeText(int code) {
    if (code < 0 || code >= static_cast<int>(ERROR_CODE_TEXTS.size())) return {};
    return ERROR_CODE_TEXTS[static_cast<std::size_t>(code)];
}

}  // namespace kvtool
