// What a UART at one speed makes of a byte sent at another: the sender's
// waveform (start bit, eight data bits least significant first, stop bit,
// then idle) is sampled in the middle of each bit time of the receiver,
// which starts on each falling edge. Gives no character (a glitch too short to
// pass the start-bit check), one, or several, each with its framing flag.
#pragma once

#include <cstdint>
#include <vector>

namespace kvtool {

struct ReceivedCharacter {
    std::uint8_t value = 0;
    bool framingError = false;
    double offsetSeconds = 0.0;  // end of its stop-bit sample, from the byte's start bit
};

std::vector<ReceivedCharacter> resampleByte(std::uint8_t byte, int senderBaud, int receiverBaud);

// A line break: a character whose data bits and stop bit all read 0.
inline bool isBreak(const ReceivedCharacter& c) {
    return c.framingError && c.value == 0;
}

}  // namespace kvtool
