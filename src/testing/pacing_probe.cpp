/*
 * Plays the host's part on a serial line in real time: it signs the module on, sets its mode
 * registers and times a run of conversions. Both stages use exchange(), which sends bytes, waits
 * against a deadline and collects an answer of known length, throwing when a send or the wait
 * fails. Sign-on must come first, because probeConversions() neither opens the port nor sets the
 * speed.
 */
#include "testing/pacing_probe.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "core/baud_rates.h"

namespace kvtool {

namespace {

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits until `count` bytes wait or `limit` seconds pass.
bool waitForBytes(SerialPort& port, int count, double limit) {
    const double deadline = monotonicSeconds() + limit;
    while (port.bytesWaiting() < count) {
        const double left = deadline - monotonicSeconds();
        // The count is tested before the time, so bytes that came in during the last wait still
        // succeed.
        if (left <= 0) return false;
        // A wake-up may bring only part of the answer, so the loop counts again. The wait is at
        // least 1 ms, as 0.0004 s left would truncate to 0 and spin.
        if (port.wakeDescriptor() >= 0) {
            pollfd fd{port.wakeDescriptor(), POLLIN, 0};
            ::poll(&fd, 1, std::max(1, static_cast<int>(left * 1000)));
        } else {
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 1);
        }
    }
    return true;
}

std::vector<std::uint8_t> exchange(SerialPort& port, const std::vector<std::uint8_t>& bytes,
                                   int answerCount, double limit, const char* what) {
    for (const std::uint8_t byte : bytes) {
        if (!port.sendByte(byte)) throw std::runtime_error(std::string(what) + ": send failed");
    }
    if (answerCount == 0) return {};
    if (!waitForBytes(port, answerCount, limit)) {
        throw std::runtime_error(std::string(what) + ": no answer within " + std::to_string(limit) +
                                 " s");
    }
    std::vector<std::uint8_t> answer;
    for (int i = 0; i < answerCount; ++i) answer.push_back(port.takeByte().value_or(0));
    return answer;
}

// The third byte is the sum modulo 256: frame(195, 128) ends in 323 - 256 = 67.
std::vector<std::uint8_t> frame(int first, int second) {
    return {static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second),
            static_cast<std::uint8_t>(first + second)};
}

}  // namespace

void probeSignOn(SerialPort& port, const ProbeSettings& settings) {
    if (!port.open(settings.device, 300, 512)) {
        throw std::runtime_error("cannot open " + settings.device);
    }
    bool awake = false;
    for (int attempt = 0; attempt < 10 && !awake; ++attempt) {
        port.sendByte(0);
        // A byte other than 3 is taken and dropped, and costs one of the ten tries.
        awake = waitForBytes(port, 1, 0.4) && port.takeByte() == std::optional<std::uint8_t>(3);
    }
    if (!awake) throw std::runtime_error("the module does not answer the reset byte");
    const auto index = static_cast<std::uint8_t>(settings.baudIndex);
    if (exchange(port, {136, index}, 1, 1.0, "baud echo") != std::vector<std::uint8_t>{index}) {
        throw std::runtime_error("baud index not echoed");
    }
    // The speed changes only after the echo is in, since the index and its echo still travel at
    // 300 baud.
    if (!port.open(settings.device, BAUD_RATES[settings.baudIndex], 512)) {
        throw std::runtime_error("cannot reopen " + settings.device);
    }
    // The rate code is split into three high and eight low bits: 1953 gives 7 and 161, so mode2
    // becomes 135.
    const int high = (settings.rateCode >> 8) & 7;
    const int mode2 = 128 | high;  // 24-bit words, bipolar
    std::vector<std::uint8_t> bytes = {0};
    for (const auto& f : {frame(0, mode2), frame(settings.rateCode & 255, mode2),
                          frame(settings.averagingExponent, 2), frame(0, 1)}) {
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    const auto echo = exchange(port, bytes, 3, 2.0, "mode registers");
    if (echo != std::vector<std::uint8_t>{0, static_cast<std::uint8_t>(mode2),
                                          static_cast<std::uint8_t>(settings.rateCode & 255)}) {
        throw std::runtime_error("mode registers wrong");
    }
}

ProbeRun probeConversions(SerialPort& port, const ProbeSettings& settings, int count) {
    ProbeRun run;
    run.lineLimitSeconds = conversionLineLimit(settings, count);
    // Each answer may take four times its computed share plus 2 s; max() avoids a division by zero
    // when count is 0.
    const double limit = 2.0 + 4.0 * run.lineLimitSeconds / std::max(count, 1);
    const double start = monotonicSeconds();
    for (int i = 0; i < count; ++i) {
        const auto answer = exchange(port, frame(129, 0), 4, limit, "conversion");
        if (answer[0] != 129) throw std::runtime_error("conversion token not echoed");
        // The reading comes low byte first: data bytes 1, 2, 3 give 1 + 512 + 196608 = 197121.
        run.counts.push_back(answer[1] | answer[2] << 8 | answer[3] << 16);
    }
    run.seconds = monotonicSeconds() - start;
    return run;
}

double conversionLineLimit(const ProbeSettings& settings, int count) {
    const double byteTime = 10.0 / BAUD_RATES[settings.baudIndex];
    const double conversion =
        static_cast<double>(1 << settings.averagingExponent) * settings.rateCode / 19531.25;
    // The echo overlaps the conversion, so the longer of the two counts. The default settings give
    // 3.125 + 9.984 + 3.125, about 16.2 ms per exchange.
    return count * (3 * byteTime + std::max(conversion, byteTime) + 3 * byteTime);
}

}  // namespace kvtool
