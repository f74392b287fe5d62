#include "sim/line_garble.h"

#include <cmath>
#include <optional>

namespace kvtool {

std::vector<ReceivedCharacter> resampleByte(std::uint8_t byte, int senderBaud, int receiverBaud) {
    const double senderBit = 1.0 / senderBaud;
    const double receiverBit = 1.0 / receiverBaud;
    if (senderBaud == receiverBaud) return {{byte, false, 9.5 * receiverBit}};

    // Line level at time t (seconds from the start bit): idle high before and
    // after the character.
    const auto level = [&](double t) {
        if (t < 0.0) return 1;
        const auto bit = static_cast<int>(std::floor(t / senderBit));
        if (bit == 0) return 0;
        if (bit <= 8) return (byte >> (bit - 1)) & 1;
        return 1;
    };
    // The first falling edge strictly after `after` (edges lie on the
    // sender's bit boundaries).
    const auto fallingEdgeAfter = [&](double after) -> std::optional<double> {
        for (int k = 0; k <= 9; ++k) {
            const double t = k * senderBit;
            if (t <= after) continue;
            const int before = k == 0 ? 1 : level(t - senderBit / 2.0);
            if (before == 1 && level(t + senderBit / 2.0) == 0) return t;
        }
        return std::nullopt;
    };

    std::vector<ReceivedCharacter> received;
    double searchFrom = -1.0;
    while (const auto edge = fallingEdgeAfter(searchFrom)) {
        const double startSample = *edge + 0.5 * receiverBit;
        if (level(startSample) != 0) {  // too short for a start bit
            searchFrom = startSample;
            continue;
        }
        int value = 0;
        for (int i = 0; i < 8; ++i) value |= level(*edge + (1.5 + i) * receiverBit) << i;
        const double stopSample = *edge + 9.5 * receiverBit;
        received.push_back({static_cast<std::uint8_t>(value), level(stopSample) == 0, stopSample});
        searchFrom = stopSample;
    }
    return received;
}

}  // namespace kvtool
