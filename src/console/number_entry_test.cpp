/*
 * Runs tables of typed lines through parseEntry and compares status and value. Each row pairs a
 * line with the result it must give, and expectEntries runs a table against one NumberKind. The
 * tables cover the rounding and 16-bit range of integers, lines that no kind accepts, and the
 * range limits of singles and doubles.
 */
#include "console/number_entry.h"

#include <gtest/gtest.h>

namespace kvtool {
namespace {

struct EntryCase {
    const char* line;
    EntryStatus status;
    // Compared only when status is Valid; the 0 in the other rows is not checked.
    double value;
};

void expectEntries(NumberKind kind, std::initializer_list<EntryCase> cases) {
    for (const EntryCase& c : cases) {
        const EntryResult result = parseEntry(c.line, kind);
        // EXPECT rather than ASSERT, so one failing row does not hide the later ones; the quoted
        // line in the message tells which row failed, blanks included.
        EXPECT_EQ(result.status, c.status) << "\"" << c.line << "\"";
        if (c.status == EntryStatus::Valid) {
            EXPECT_EQ(result.value, c.value) << "\"" << c.line << "\"";
        }
    }
}

constexpr EntryStatus OK = EntryStatus::Valid;
constexpr EntryStatus BAD = EntryStatus::NotANumber;
constexpr EntryStatus OVER = EntryStatus::Overflow;

// Going through a double would fail here: 2.5000000000000000000001 becomes exactly 2.5 there and
// would round to 2, not 3. The range is checked after rounding: -32768.5 goes to the even -32768
// and fits, 32767.5 goes to 32768 and overflows.
TEST(NumberEntryTest, IntegersRoundHalvesToEvenFromTheDecimalDigits) {
    expectEntries(NumberKind::Integer, {
                                           {"", OK, 0},
                                           {"   ", OK, 0},
                                           {" 12 ", OK, 12},
                                           {"+7", OK, 7},
                                           {"-7", OK, -7},
                                           {"000012", OK, 12},
                                           {"2.5", OK, 2},
                                           {"3.5", OK, 4},
                                           {"-2.5", OK, -2},
                                           {"0.5", OK, 0},
                                           {"1.5", OK, 2},
                                           {".5", OK, 0},
                                           {"2.5000000000000000000001", OK, 3},
                                           {"2.4999999999999999999", OK, 2},
                                           {"5.", OK, 5},
                                           {"1e3", OK, 1000},
                                           {"12E-1", OK, 1},
                                           {"3.2767E4", OK, 32767},
                                           {"0.00049e3", OK, 0},
                                           {"1e-99999", OK, 0},
                                           {"32767", OK, 32767},
                                           {"-32768", OK, -32768},
                                           {"-32768.5", OK, -32768},
                                           {"32767.5", OVER, 0},
                                           {"-32769", OVER, 0},
                                           {"40000", OVER, 0},
                                           {"1e99999", OVER, 0},
                                           {"123456", OVER, 0},
                                       });
}

// A valid number at the start is not enough: "12V" and "1e" are refused whole, not read as 12 or
// 1.
TEST(NumberEntryTest, AnythingButOneNumberIsRefused) {
    for (NumberKind kind : {NumberKind::Integer, NumberKind::Single, NumberKind::Double}) {
        expectEntries(kind, {{"abc", BAD, 0},
                             {"1,2", BAD, 0},
                             {"1 2", BAD, 0},
                             {".", BAD, 0},
                             {"1e", BAD, 0},
                             {"-", BAD, 0},
                             {"e5", BAD, 0},
                             {"1.2.3", BAD, 0},
                             {"--1", BAD, 0},
                             {"12V", BAD, 0}});
    }
}

TEST(NumberEntryTest, RealsTakeTheNearestValueOfTheirKind) {
    // The comparison is exact, so the expected values carry the f suffix where single and double
    // differ: 0.1f widened is not 0.1. Too small a value is valid and gives 0, while 3.5e38 lies
    // above the largest single, about 3.4028e38.
    expectEntries(NumberKind::Single, {{"0.1", OK, 0.1f},
                                       {"-1.5E3", OK, -1500},
                                       {" 2.5e+2 ", OK, 250},
                                       {"1e-50", OK, 0},
                                       {"3.4e38", OK, 3.4e38f},
                                       {"3.5e38", OVER, 0}});
    expectEntries(
        NumberKind::Double,
        {{"0.1", OK, 0.1}, {"1e308", OK, 1e308}, {"1e309", OVER, 0}, {"-1e309", OVER, 0}});
}

}  // namespace
}  // namespace kvtool
