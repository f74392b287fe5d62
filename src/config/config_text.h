// The text of KVTOOL36.CFG and its fields, both ways, without touching a file
// or the console.
//
// Written form: five lines, each ended by CR LF, values separated by single
// commas without blanks, in this order:
//   1: modeByte1, modeByte2, rateCodeLow, channel, filterIndex, averagingExponent
//   2: extCode, baudIndex, "portName", inputBufferSize, averagingFactor,
//      polarityCode, gain, sampleRate, wordLengthFlag
//   3: channelCodes[0..5]
//   4: singleChannelCode
//   5: intervalBytes low, middle, high, scanInterval, scanType, spareToken
// Integers are plain decimal; singles and the double scanInterval are in the
// plain number form without blanks (".5", "10.00064", "1E+07", "1D-05").
//
// Reading rules:
// - A line ends with CR LF or with a lone LF (what an editor may leave); a
//   lone CR is not a line end. The last line may also end at the end of the
//   text. A byte 26 ends the text wherever it stands. Anything after the fifth
//   line is ignored.
// - Every line must hold exactly its own number of values: a line with fewer
//   values, an empty value or a line that carries on past its last value is a
//   failure at that point.
// - Blanks (spaces, tabs) before and after a value are skipped. portName may be
//   quoted (taken without its quotes, up to the closing quote on the same line)
//   or unquoted (up to the next comma or line end, trailing blanks removed).
// - A number is an optional sign, digits with an optional point, and an
//   optional exponent with E or D (either case). Integer fields take any such
//   number rounded to the nearest integer, halves to even.
// - A value that is not a number, or that does not fit its field (outside
//   -32768..32767 for an integer, beyond a single's or double's range, or too
//   small to be held at all), is a failure.
// - Values the program itself can never store are failures too, so that a
//   hand-edited file cannot put the program into a state it was not built for:
//     baudIndex 0..5             portName "COM1:" or "COM2:"
//     channel 0..7               extCode 0..15
//     filterIndex 0..2           averagingExponent 0..15
//     inputBufferSize 1..32767   averagingFactor 1, 2, 4 .. 32768
//     polarityCode 0 or 16       gain 1, 2, 4 .. 128
//     wordLengthFlag 0 or 128    sampleRate with a rate code of 1..2047
//     scanType 0..2              scanInterval any finite double
//     channelCodes, singleChannelCode, intervalBytes, spareToken 0..255
//     modeByte1, modeByte2, rateCodeLow 0..255 (recomputed after reading)
//   averagingFactor is not tied to averagingExponent: after a failed read the
//   defaults set the factor to 1 whatever exponent was read, and the program
//   saves that pair as it stands.
// Fields read before a failure keep the values read; the others are left
// untouched.
//
// Every file the writer produces reads back, and written again gives the same
// text. The values come back exactly for what the program stores (averaging
// factors are powers of two, the sample rate is derived again from its code,
// scan intervals are whole counts of the interval clock); an arbitrary double
// may move by its last bit, since the file holds 16 digits and not 17.
#pragma once

#include <string>
#include <string_view>

#include "core/session_state.h"

namespace kvtool {

// The whole file text for the persisted fields of the state.
std::string formatConfiguration(const SessionState& state);

// Where and why a read stopped: the line (1..5) and the value on it (from 1;
// one past the last for a line that carries on, 0 for a missing line), the
// field's name as kvtool36.cfg(5) gives it, and what was wrong.
struct ConfigReadFailure {
    int line = 0;
    int field = 0;
    std::string name;     // empty for a line that is missing or carries on
    std::string problem;  // e.g. "40000 is not 1 to 32767", "the value is missing"
};

// Reads the file text into the state, field by field in file order. True when
// all five lines were read; false at the first failure (see above), which is
// described in `failure` when given.
bool readConfiguration(std::string_view text, SessionState& state,
                       ConfigReadFailure* failure = nullptr);

// "line 2, field 4 (input_buffer_size): 40000 is not 1 to 32767".
std::string describeReadFailure(const ConfigReadFailure& failure);

}  // namespace kvtool
