#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>

#include "testing/config_file_fixture.h"

namespace kvtool {
namespace {

using testing::ConfigDirectory;

TEST(ConfigFile, ReplacingCreatesTheFileWithItsContentAndNoLeftovers) {
    ConfigDirectory dir;
    const std::string path = dir.path("KVTOOL36.CFG");
    const mode_t oldMask = ::umask(022);
    const bool replaced = replaceFileAtomically(path, "new\r\ncontent\r\n");
    ::umask(oldMask);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(dir.read("KVTOOL36.CFG"), "new\r\ncontent\r\n");
    EXPECT_EQ(dir.entries(), std::set<std::string>{"KVTOOL36.CFG"});
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST(ConfigFile, ReplacingAnExistingFileKeepsItsPermissions) {
    ConfigDirectory dir;
    const std::string path = dir.path("KVTOOL36.CFG");
    dir.write("KVTOOL36.CFG", "old");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(replaceFileAtomically(path, "new"));
    EXPECT_EQ(dir.read("KVTOOL36.CFG"), "new");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.entries(), std::set<std::string>{"KVTOOL36.CFG"});
}

TEST(ConfigFile, ASymbolicLinkIsSavedThroughAndStays) {
    ConfigDirectory dir;
    std::filesystem::create_directory(dir.path("settings"));
    dir.write("settings/real.cfg", "old");
    std::filesystem::create_symlink("settings/real.cfg", dir.path("KVTOOL36.CFG"));
    ASSERT_TRUE(replaceFileAtomically(dir.path("KVTOOL36.CFG"), "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path("KVTOOL36.CFG")));
    EXPECT_EQ(dir.read("settings/real.cfg"), "new");
    EXPECT_EQ(dir.read("KVTOOL36.CFG"), "new");
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"KVTOOL36.CFG", "settings"}));
}

TEST(ConfigFile, AFailedReplaceLeavesNoTemporaryFile) {
    ConfigDirectory dir;
    // The target is a directory: the rename over it fails.
    std::filesystem::create_directory(dir.path("KVTOOL36.CFG"));
    EXPECT_FALSE(replaceFileAtomically(dir.path("KVTOOL36.CFG"), "content"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path("KVTOOL36.CFG")));
    EXPECT_EQ(dir.entries(), std::set<std::string>{"KVTOOL36.CFG"});
    // The directory does not exist: nothing can be created.
    EXPECT_FALSE(replaceFileAtomically(dir.path("missing/KVTOOL36.CFG"), "content"));
}

// The disk fills up (a file size limit stands in for it) in the middle of the
// write: the old file must stay exactly as it was.
TEST(ConfigFile, AWriteThatFailsHalfwayLeavesTheOldFileIntact) {
    ConfigDirectory dir;
    const std::string path = dir.path("KVTOOL36.CFG");
    dir.write("KVTOOL36.CFG", "the old settings\r\n");

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 10;
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool replaced = replaceFileAtomically(path, std::string(200, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(replaced);
    EXPECT_EQ(dir.read("KVTOOL36.CFG"), "the old settings\r\n");
    EXPECT_EQ(dir.entries(), std::set<std::string>{"KVTOOL36.CFG"});
}

TEST(ConfigFile, ReadsTheBytesOfARegularFileOnly) {
    ConfigDirectory dir;
    const std::string bytes("a\0b\x1a\r\n\xff", 7);
    dir.write("plain", bytes);
    EXPECT_EQ(readConfigurationFile(dir.path("plain")), bytes);
    dir.write("empty", "");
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
    dir.write("huge", std::string(CONFIG_READ_LIMIT * 3 + 17, '7'));
    const auto content = readConfigurationFile(dir.path("huge"));
    ASSERT_TRUE(content);
    EXPECT_EQ(content->size(), CONFIG_READ_LIMIT);
}

}  // namespace
}  // namespace kvtool
