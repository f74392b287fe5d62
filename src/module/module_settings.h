// Every converter setting and output as one call with its value: the values
// and limits of the screen that sets it, and the frames it sends. For the
// front ends that take a value whole (the subcommands, the dashboard); the
// screens keep their keys and entries. A value outside the limits changes
// nothing and is refused with the limits in its message.
#pragma once

#include "core/program_failure.h"
#include "core/session.h"

namespace kvtool {

// The message names the setting, its limits and the value refused; `limits`
// holds the limits alone ("a whole number from 0 to 7", "from 10 to 1027 Hz").
struct ValueRefused : ProgramFailure {
    std::string limits = {};
};

void setChannel(LineSession& session, int channel);                // 0..7
void setExtCode(LineSession& session, int extCode);                // 0..15
void setGain(LineSession& session, int gain);                      // 1, 2, 4 .. 128
void setWordLength(LineSession& session, int bits);                // 16 or 24
void setBipolar(LineSession& session, bool bipolar);               // a system calibration follows
void setStandby(LineSession& session, bool standby);               //
void setSampleRate(LineSession& session, double hertz);            // 10..1027 Hz
void setAveraging(LineSession& session, int factor);               // 1, 2, 4 .. 32768
void setFilter(LineSession& session, int filterIndex);             // 0..2
void setOutputCode(LineSession& session, int code);                // 0..255
void setDacVolts(LineSession& session, int output, double volts);  // 1..dacCount, its limits
// ValueRefused unless `output` is one of the DAC outputs (1..dacCount).
void checkDacOutput(const DacTable& state, int output);

// The same limits and the same fields, stored without a frame: for a front end
// that keeps the settings without the module (config set). A number that is
// not whole where a whole one is asked for is refused too.
void storeChannel(ConverterSettings& state, double channel);
void storeExtCode(ConverterSettings& state, double extCode);
void storeGain(ConverterSettings& state, double gain);
void storeWordLength(ConverterSettings& state, double bits);
void storeBipolar(SessionState& state, bool bipolar);  // a system calibration falls due
void storeSampleRate(SessionState& state, double hertz);
void storeAveraging(ConverterSettings& state, double factor);
void storeFilter(ConverterSettings& state, double filterIndex);

enum class CalibrationKind { Offset, FullScale, System };
void runCalibration(LineSession& session, CalibrationKind kind);

}  // namespace kvtool
