#include "console/volts_field.h"

#include "module/counts_to_volts.h"

namespace kvtool {

void printVoltsField(Console& console, float volts) {
    console.writeFormatted(VOLTS_FIELD_FORMAT, volts);
}

}  // namespace kvtool
