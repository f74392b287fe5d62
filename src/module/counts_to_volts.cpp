#include "module/counts_to_volts.h"

#include "numbers/number_form.h"

namespace kvtool {

float countsToVolts(const ConverterSettings& state, double count) {
    // The product is formed in double with the double constant and only then
    // stored as a single; later steps round once more when stored.
    auto volts = static_cast<float>(count * VOLTS_PER_COUNT_24);
    if (state.wordLengthFlag == WORD_LENGTH_16_FLAG) {
        volts = static_cast<float>(static_cast<long double>(volts) * 256.0L);
    }
    if (state.polarityCode == POLARITY_BIPOLAR) {
        volts = static_cast<float>(static_cast<long double>(volts) * 2.0L - 5.0L);
    }
    return volts;
}

std::string voltsDigits(float volts) {
    std::string text = formatField(VOLTS_FIELD_FORMAT, volts, false);
    text.erase(0, text.find_first_not_of(' '));
    return text;
}

}  // namespace kvtool
