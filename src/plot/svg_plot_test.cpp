/*
 * Checks escapeXml against a table of inputs and exact results, covering markup, control
 * characters, valid UTF-8 of two to four bytes and several kinds of broken sequence.
 */
#include "plot/svg_plot.h"

#include <gtest/gtest.h>

#include <string>

namespace kvtool {
namespace {

TEST(EscapeXml, EscapesMarkupAndReplacesWhatXmlCannotHold) {
    const std::string replacement = "\xEF\xBF\xBD";
    // The number of replacements matters: ED A0 80 gives three, because ED fails on its second
    // byte and neither A0 nor 80 can start a character, while the well-formed EF BF BE gives one.
    const std::pair<std::string, std::string> cases[] = {
        {"a&b<c>\"d'", "a&amp;b&lt;c&gt;&quot;d&apos;"},
        {"channel 2, scan", "channel 2, scan"},
        {"tab\there\x01", "tab here "},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x88", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x88"},
        {"latin-1 caf\xE9", "latin-1 caf" + replacement},
        {"\xC0\xAF", replacement + replacement},                                      // overlong
        {"\xED\xA0\x80", replacement + replacement + replacement},                    // a surrogate
        {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // too large
        {"cut \xE2\x82", "cut " + replacement + replacement},
        {"\xEF\xBF\xBE and \xEF\xBF\xBF", replacement + " and " + replacement},  // UTF-8, not XML
    };
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(escapeXml(text), escaped) << text;
    }
}

}  // namespace
}  // namespace kvtool
