#include "web/web_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
        ::chmod(path.c_str(), 0600);
        std::string why;
        EXPECT_EQ(readTokenFile(path, why), c.token) << c.content;
        EXPECT_EQ(why, c.why) << c.content;
    }
    std::remove(path.c_str());
    std::string why;
    EXPECT_EQ(readTokenFile(path, why), "");
    EXPECT_EQ(why, "No such file or directory");
}

TEST(WebToken, ATokenFileThatOthersCanReadOrWriteIsRefused) {
    const std::string path = ::testing::TempDir() + "kv-token-mode-test";
    const std::string token = "0123456789abcdef0123456789abcdef";
    struct Case {
        mode_t mode;
        std::string why;  // empty: taken
    };
    const std::vector<Case> cases = {
        {0600, ""},
        {0400, ""},
        {0644, "its permissions 0644 let others than its owner read or write it (chmod 600 " +
                   path + ")"},
        {0640, "its permissions 0640 let others than its owner read or write it (chmod 600 " +
                   path + ")"},
        {0620, "its permissions 0620 let others than its owner read or write it (chmod 600 " +
                   path + ")"},
        {0602, "its permissions 0602 let others than its owner read or write it (chmod 600 " +
                   path + ")"},
        {0666, "its permissions 0666 let others than its owner read or write it (chmod 600 " +
                   path + ")"},
        {0610, "its permissions 0610 let others than its owner use it (chmod 600 " + path + ")"},
    };
    for (const Case& c : cases) {
        std::remove(path.c_str());
        std::ofstream(path) << token << "\n";
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        std::string why;
        EXPECT_EQ(readTokenFile(path, why), c.why.empty() ? token : "") << std::oct << c.mode;
        EXPECT_EQ(why, c.why) << std::oct << c.mode;
    }
    std::remove(path.c_str());
    std::string why;
    EXPECT_EQ(readTokenFile(::testing::TempDir(), why), "");
    EXPECT_EQ(why, "it is not a regular file");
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
