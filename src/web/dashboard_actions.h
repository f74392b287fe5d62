// What a browser may ask of the module, as checked requests: each POST body
// of the API becomes one action with every value inside the limits the
// screens hold to, or a refusal that names the field and says why. Nothing
// here talks to the module.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "module/module_settings.h"
#include "module/setting_frames.h"

namespace kvtool {

// The limits are the protocol layer's (module/setting_frames.h), but for the
// gain, which it keeps to itself.
inline constexpr int DASHBOARD_HIGHEST_GAIN = 128;

// Any subset of the command menu's settings, applied together.
struct SettingsChange {
    std::optional<int> channel;
    std::optional<int> extCode;
    std::optional<int> gain;      // 1, 2, 4 .. 128
    std::optional<int> wordBits;  // 16 or 24
    std::optional<bool> unipolar;
    std::optional<bool> standby;
    std::optional<int> averaging;  // 1, 2, 4 .. 32768
    std::optional<int> filter;     // index 0..2 of the filter labels
    std::optional<double> sampleRateHz;
};

struct OutputChange {
    int code = 0;
};

// The screen holds the value to the output's range rather than refusing it.
struct DacChange {
    int output = 1;  // from 1; the module's DAC count bounds it
    double volts = 0.0;
};

struct DigitalInputsQuery {};
struct ChecksumQuery {};

struct CalibrationRequest {
    CalibrationKind kind = CalibrationKind::Offset;
};

// The live screen's space bar: MAX-MIN starts again.
struct SpreadReset {};

// The command menu's Z: the module sleeps until it is woken (a sign-on);
// any other request wakes it first, as any key on the menu does.
struct ModuleSleep {};
struct ModuleWake {};

inline constexpr int DASHBOARD_SCAN_CHANNELS = 6;
inline constexpr int DASHBOARD_HIGHEST_SINGLE_CHANNEL = 5;
inline constexpr int DASHBOARD_HIGHEST_SCANS = 32767;

// A scan run as the scanning screens configure it: the control codes from
// and to of each of the six scan channels (none: skipped), or the input
// channel and code of a single-channel scan; the interval within the limits
// of the scan (the module's state tells them) and the scans to take.
struct ScanStart {
    enum class Type { Single, Normal, SelfCalibration } type = Type::Normal;
    std::array<std::optional<std::pair<int, int>>, DASHBOARD_SCAN_CHANNELS> channels{};
    std::optional<std::pair<int, int>> single;  // input channel, control code
    std::optional<double> intervalSeconds;      // none: the stored interval
    int scans = 1;
};
// The scan finishes the one it is in, then its records are read.
struct ScanStop {};

using DashboardAction =
    std::variant<SettingsChange, OutputChange, DacChange, DigitalInputsQuery, ChecksumQuery,
                 CalibrationRequest, SpreadReset, ScanStart, ScanStop, ModuleSleep, ModuleWake>;

struct ParsedAction {
    std::optional<DashboardAction> action;
    std::string field;  // the field refused, when there is one
    std::string error;  // why, for the operator
};

// The action of POST /api/<name> with its JSON body; an unknown name,
// malformed JSON, an unknown or mistyped field or a value out of its limits
// is refused.
ParsedAction parseDashboardAction(std::string_view name, std::string_view body);

// The names of every action, as their POST routes (/api/NAME) take them.
std::vector<std::string_view> dashboardActionNames();

std::string_view calibrationKindName(CalibrationKind kind);

// What an applied action asked for, in a few words ("gain 8, averaging 4",
// "DAC 2 to 2.5 V"): the note the data log's row of the action carries and
// the page marks on its chart.
std::string dashboardActionNote(const DashboardAction& action);

}  // namespace kvtool
