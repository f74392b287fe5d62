// Numeric entry on any typed keys: the first byte picks the kind, the rest are
// the keys. The conversion of a line never crashes and gives only numbers of
// its kind; the typed entry (echo, Backspace, "Redo from start") on the screen
// never crashes and returns such a number too.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "console/console.h"
#include "console/number_entry.h"
#include "fuzz_console.h"

using kvtool::fuzz::require;

namespace {

bool fitsKind(double value, kvtool::NumberKind kind) {
    if (!std::isfinite(value)) return false;
    switch (kind) {
        case kvtool::NumberKind::Integer:
            return value == std::nearbyint(value) && value >= -32768.0 && value <= 32767.0;
        case kvtool::NumberKind::Single:
            return std::fabs(value) <= std::numeric_limits<float>::max() &&
                   static_cast<double>(static_cast<float>(value)) == value;
        case kvtool::NumberKind::Double:
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto kind = static_cast<kvtool::NumberKind>(data[0] % 3);
    const std::string_view keys(reinterpret_cast<const char*>(data + 1), size - 1);

    require(kvtool::decimalNumberLength(keys) <= keys.size());
    const kvtool::EntryResult parsed = kvtool::parseEntry(keys, kind);
    if (parsed.status == kvtool::EntryStatus::Valid) require(fitsKind(parsed.value, kind));

    kvtool::fuzz::FuzzConsoleDevice device(keys);
    kvtool::Console console(device);
    console.moveTo(24, 70);  // near the corner, so that long entries wrap and scroll
    require(fitsKind(console.inputNumber("Enter a number ", kind, data[0] & 4), kind));
    return 0;
}
