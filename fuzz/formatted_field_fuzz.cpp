// The formatted fields and the plain number form on any format and value: they
// never crash, and the console places any result on the screen.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "console/console.h"
#include "fuzz_console.h"
#include "numbers/number_form.h"

using kvtool::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // 8 bytes of value, a byte of flags, then the format.
    if (size < 9) return 0;
    double value = 0.0;
    std::memcpy(&value, data, sizeof value);
    const bool isDouble = (data[8] & 1) != 0;
    const std::string_view format(reinterpret_cast<const char*>(data + 9), size - 9);
    if (!isDouble) value = static_cast<double>(static_cast<float>(value));

    const std::string text = kvtool::formatField(format, value, isDouble);
    require(!text.empty() || format.empty());
    (void)kvtool::plainNumber(value);
    (void)kvtool::plainNumber(static_cast<float>(value));
    (void)kvtool::plainNumberTrimmed(value);
    std::int16_t integer = 0;
    std::memcpy(&integer, data, sizeof integer);
    require(kvtool::plainNumber(integer) == " " + std::to_string(integer) ||
            kvtool::plainNumber(integer) == std::to_string(integer));

    kvtool::fuzz::FuzzConsoleDevice device({});
    kvtool::Console console(device);
    console.moveTo(1 + data[8] % 25, 1 + (data[8] >> 3) % 80);
    if (isDouble) {
        console.writeFormatted(format, value, (data[8] & 2) != 0);
    } else {
        console.writeFormatted(format, static_cast<float>(value), (data[8] & 2) != 0);
    }
    return 0;
}
