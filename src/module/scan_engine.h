// The module's scan engine as the program drives it: load a scan into a
// freshly signed-on module, start it, count the records that collect in the
// input buffer, ask it to stop or cancel it, and check the end of the
// records once they are read (module/scan_rows.h reads them). Every front
// end runs a scan through these steps; what it shows in between is its own.
#pragma once

#include <cstdint>

#include "core/session.h"

namespace kvtool {

// Room that must stay free in the input buffer: one scan plus this.
inline constexpr std::int32_t SCAN_BUFFER_RESERVE = 100;

// pointsPerChannel and pointsPerScan from channelCodes.
void deriveChannelPoints(ScanSettings& state);

// From a module already reset (masterReset) with the interval encoded: the
// sign-on with TOKEN_SIGN_ON, the five parameter frames, the settling delay,
// the system calibration that normal and single-channel scans need, and for
// a single-channel scan its channel frame and the filter's settling. Sets
// bytesPerScan and returns the start token of the scan type.
int loadScan(LineSession& session);

// The bytes one scan of these settings adds to the input buffer: its
// readings and the record's start and end, or one reading for a
// single-channel scan.
float bytesPerScanOf(const SessionState& state);

// The smallest receive buffer that holds a scan of these settings and the
// reserve, and whether the one in force (with bytesPerScan) does: a smaller
// one is "Input buffer too small".
std::int32_t scanBufferNeeded(const SessionState& state);
bool scanFitsBuffer(const SessionState& state);

// The start frame (the token with the argument of the frame before it) and
// its echo; the start time and date are taken from the clock then, and
// scanRunning becomes true. Reports "Scan start failure" on a wrong echo.
void startScan(LineSession& session, int token);

// What the buffer holds now, in scans (with a fraction for one still
// arriving): scansCompleted. A stopping scan's end token does not count.
// Also follows the date across midnight and, while the scan runs, the
// elapsed seconds.
float countScans(LineSession& session);

// The buffer is about to overflow: the scan must be cancelled now.
bool scanBufferNearlyFull(LineSession& session);

// Whole scans and no byte for timeoutSeconds: the module has sent all it will.
bool scanBufferQuiet(LineSession& session);

// The end-scan frame: the module finishes the scan it is in, then sends the
// end token. scanRunning becomes false.
void endScan(LineSession& session);

// The cancel byte: the module stops at once.
void cancelScan(LineSession& session);

enum class ScanEnd { Complete, Incomplete, NoEndToken };

// After the records: a whole number of scans followed by the end token is
// Complete (the token is taken); otherwise it says what is wrong.
ScanEnd takeScanEnd(LineSession& session);

// Flushes what is left; a complete run is checked with the checksum, a
// faulty one leaves a system calibration due.
void finishScanRetrieval(LineSession& session, ScanEnd end);

}  // namespace kvtool
