/*
 * Checks the token functions against real files in the test's temporary directory and against
 * fresh random tokens. The file cases rewrite one path in turn, and its removal then sets up the
 * case of a file that is not there.
 */
#include "web/web_token.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace kvtool {
namespace {

TEST(WebToken, ATokenFileGivesItsFirstLineOrSaysWhyNot) {
    struct Case {
        std::string content;
        std::string token;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"  0123456789abcdef0123\r\nsecond line\n", "0123456789abcdef0123", ""},
        {"0123456789abcdef", "0123456789abcdef", ""},
        {"\n0123456789abcdef\n", "", "the file holds no token"},
        {"short\n", "", "the token is shorter than 16 characters"},
    };
    const std::string path = ::testing::TempDir() + "kv-token-test";
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::trunc) << c.content;
        // Fresh for each case, since a successful read leaves it untouched.
        std::string why;
        EXPECT_EQ(readTokenFile(path, why), c.token) << c.content;
        EXPECT_EQ(why, c.why) << c.content;
    }
    std::remove(path.c_str());
    std::string why;
    EXPECT_EQ(readTokenFile(path, why), "");
    EXPECT_EQ(why, "No such file or directory");
}

TEST(WebToken, GeneratedTokensAreLongAndDiffer) {
    const std::string first = generateWebToken();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(generateWebToken(), first);
    EXPECT_TRUE(tokensMatch(first, first));
    // A prefix one character short must fail although every character it has is right.
    EXPECT_FALSE(tokensMatch(first.substr(0, 63), first));
    EXPECT_FALSE(tokensMatch("", ""));  // an empty token never matches
}

}  // namespace
}  // namespace kvtool
