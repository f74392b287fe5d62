/*
 * Runs readConfigurationFile on real paths in a temporary directory, checking which kinds of path
 * give content and where a long file is cut.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "testing/config_file_fixture.h"

namespace kvtool {
namespace {

using testing::ConfigDirectory;

TEST(ConfigFile, ReadsTheBytesOfARegularFileOnly) {
    ConfigDirectory dir;
    // The length 7 is needed because a plain literal would end at the NUL after "a". The other
    // bytes show that nothing is translated or taken as an end of file.
    const std::string bytes("a\0b\x1a\r\n\xff", 7);
    dir.write("plain", bytes);
    EXPECT_EQ(readConfigurationFile(dir.path("plain")), bytes);
    dir.write("empty", "");
    // An empty file still gives a value, unlike the paths below.
    EXPECT_EQ(readConfigurationFile(dir.path("empty")), "");

    EXPECT_FALSE(readConfigurationFile(dir.path("missing")));
    std::filesystem::create_directory(dir.path("directory"));
    EXPECT_FALSE(readConfigurationFile(dir.path("directory")));
    // A FIFO with no writer would block an ordinary open for ever.
    ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0644), 0);
    EXPECT_FALSE(readConfigurationFile(dir.path("fifo")));
}

TEST(ConfigFile, ReadsAHugeFileOnlyUpToTheLimit) {
    ConfigDirectory dir;
    // 196625 bytes, so neither the limit nor the 4096-byte chunk divides the size evenly.
    dir.write("huge", std::string(CONFIG_READ_LIMIT * 3 + 17, '7'));
    const auto content = readConfigurationFile(dir.path("huge"));
    ASSERT_TRUE(content);
    EXPECT_EQ(content->size(), CONFIG_READ_LIMIT);
}

}  // namespace
}  // namespace kvtool
