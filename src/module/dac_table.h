// The DAC outputs: the table of their registers and values, the programming of
// the output circuit at every entry to the live reading screen, and the loading
// of one output's value.
#pragma once

#include "core/session.h"

namespace kvtool {

// The two bytes of a 16-bit output value, sent low first.
struct DacValueBytes {
    int low = 0;
    int high = 0;
};

// high = floor(value / 256), low = the rest with its fraction cut off.
DacValueBytes dacValueBytes(float value);

// The control byte that puts the counter of table index 0..5 into its mode:
// 52 for index 0, index * 64 + 50 for 1..2, index * 64 - 142 for 3..5.
int dacControlByte(int index);

// Sets the DacTable group to its start values (discarding what the operator set).
void resetDacTable(DacTable& state);

// resetDacTable, then the control bytes and every output's value.
void programDacs(LineSession& session);

// The value of an output for a voltage: (volts + dacOffsetVolts) x dacScale,
// held to 1..dacMaxValue.
float dacValueForVolts(const DacTable& state, float volts);

// The value the two bytes of `value` carry, which is what the output is set
// to: its fraction is lost on the line (2555.5 is sent as 2555).
float dacValueSent(float value);

// The voltage of an output value: value / dacScale - dacOffsetVolts.
float dacVoltsOfValue(const DacTable& state, float value);

// The voltages an output can be set to: those of the values 1..dacMaxValue.
struct DacVoltsRange {
    float lowest = 0.0f;
    float highest = 0.0f;
};
DacVoltsRange dacVoltsRange(const DacTable& state);

// Selects the register of one table index and loads its value.
void sendDacValue(LineSession& session, int index);

}  // namespace kvtool
