/*
 * Turns protocol numbers into text. Tokens are named by two switches, one for the first byte of a
 * frame and one for bytes sent alone, since one number can mean different things in the two forms.
 * Error texts come from a table whose order must match the codes. Unknown input gives an empty
 * view; the others refer to string literals, so they stay valid for the whole run.
 */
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

std::string_view frameTokenName(int token) {
    switch (token) {
        case TOKEN_SET_CHANNEL:
            return "TOKEN_SET_CHANNEL";
        case TOKEN_SET_OUTPUT:
            return "TOKEN_SET_OUTPUT";
        case TOKEN_SET_FILTER:
            return "TOKEN_SET_FILTER";
        case TOKEN_SET_AVERAGING:
            return "TOKEN_SET_AVERAGING";
        case TOKEN_DAC_DATA:
            return "TOKEN_DAC_DATA";
        case TOKEN_DAC_SELECT:
            return "TOKEN_DAC_SELECT";
        case TOKEN_DIGITAL_IN:
            return "TOKEN_DIGITAL_IN";
        case TOKEN_GET_CONV:
            return "TOKEN_GET_CONV";
        case TOKEN_OFFSET_CAL:
            return "TOKEN_OFFSET_CAL";
        case TOKEN_FULL_SCALE_CAL:
            return "TOKEN_FULL_SCALE_CAL";
        case TOKEN_WARM_START:
            return "TOKEN_WARM_START";
        case TOKEN_VERSION:
            return "TOKEN_VERSION";
        case TOKEN_CHECKSUM:
            return "TOKEN_CHECKSUM";
        // In a frame 136 is this token; singleTokenName reads the same value as TOKEN_SIGN_ON, so
        // one switch could not hold both cases.
        case TOKEN_SLEEP:
            return "TOKEN_SLEEP";
        case TOKEN_SCAN_NORMAL:
            return "TOKEN_SCAN_NORMAL";
        case TOKEN_END_SCAN:
            return "TOKEN_END_SCAN";
        case TOKEN_SCAN_SINGLE:
            return "TOKEN_SCAN_SINGLE";
        case TOKEN_SCAN_SELF_CAL:
            return "TOKEN_SCAN_SELF_CAL";
        default:
            return {};
    }
}

std::string_view singleTokenName(int token) {
    switch (token) {
        case TOKEN_RESET:
            return "TOKEN_RESET";
        case TOKEN_CANCEL:
            return "TOKEN_CANCEL";
        case TOKEN_SIGN_ON:
            return "TOKEN_SIGN_ON";
        default:
            return {};
    }
}

std::string_view errorCodeText(int code) {
    // Tested before the cast, which would turn -1 into a huge index. Code 11 is the last entry; 12
    // gives an empty view.
    if (code < 0 || code >= static_cast<int>(ERROR_CODE_TEXTS.size())) return {};
    return ERROR_CODE_TEXTS[static_cast<std::size_t>(code)];
}

}  // namespace kvtool
