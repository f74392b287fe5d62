/*
 * Calls replaceFileAtomically on real files in a ConfigDirectory and checks what is on the disk
 * afterwards: content, permission bits, links and names. Each test compares the directory's
 * entries, where a temporary file left behind would show as an extra name. The umask, the file
 * size limit and the signal handler belong to the whole process, so the tests that change them put
 * them back before they check the result.
 */
#include "files/atomic_replace.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>

#include "testing/config_file_fixture.h"

namespace kvtool {
namespace {

using testing::ConfigDirectory;

TEST(AtomicReplace, ReplacingCreatesTheFileWithItsContentAndNoLeftovers) {
    ConfigDirectory dir;
    const std::string path = dir.path("KVTOOL36.CFG");
    // The mode given to open is cut by the umask. 022 takes nothing from 0644, so the exact bits
    // can be expected whatever mask the test was started with.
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

TEST(AtomicReplace, ReplacingAnExistingFileKeepsItsPermissions) {
    ConfigDirectory dir;
    const std::string path = dir.path("KVTOOL36.CFG");
    dir.write("KVTOOL36.CFG", "old");
    // 0600 differs from the default 0644, so the bits found later can only come from the old file.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(replaceFileAtomically(path, "new"));
    EXPECT_EQ(dir.read("KVTOOL36.CFG"), "new");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.entries(), std::set<std::string>{"KVTOOL36.CFG"});
}

TEST(AtomicReplace, ASymbolicLinkIsSavedThroughAndStays) {
    ConfigDirectory dir;
    std::filesystem::create_directory(dir.path("settings"));
    dir.write("settings/real.cfg", "old");
    // A relative link is resolved from the directory that holds it, not from the working
    // directory.
    std::filesystem::create_symlink("settings/real.cfg", dir.path("KVTOOL36.CFG"));
    ASSERT_TRUE(replaceFileAtomically(dir.path("KVTOOL36.CFG"), "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path("KVTOOL36.CFG")));
    EXPECT_EQ(dir.read("settings/real.cfg"), "new");
    EXPECT_EQ(dir.read("KVTOOL36.CFG"), "new");
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"KVTOOL36.CFG", "settings"}));
}

TEST(AtomicReplace, AFailedReplaceLeavesNoTemporaryFile) {
    ConfigDirectory dir;
    // The target is a directory: the rename over it fails.
    std::filesystem::create_directory(dir.path("KVTOOL36.CFG"));
    // The temporary file is already written when the rename fails, so this reaches the clean-up.
    EXPECT_FALSE(replaceFileAtomically(dir.path("KVTOOL36.CFG"), "content"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path("KVTOOL36.CFG")));
    EXPECT_EQ(dir.entries(), std::set<std::string>{"KVTOOL36.CFG"});
    // The directory does not exist: nothing can be created.
    EXPECT_FALSE(replaceFileAtomically(dir.path("missing/KVTOOL36.CFG"), "content"));
}

// The disk fills up (a file size limit stands in for it) in the middle of the
// write: the old file must stay exactly as it was.
TEST(AtomicReplace, AWriteThatFailsHalfwayLeavesTheOldFileIntact) {
    ConfigDirectory dir;
    const std::string path = dir.path("KVTOOL36.CFG");
    dir.write("KVTOOL36.CFG", "the old settings\r\n");

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Only the soft limit is lowered; the hard one stays, so the old value can be set again.
    small.rlim_cur = 10;
    // By default SIGXFSZ ends the process. When it is ignored, the write returns an error instead.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // 200 bytes against a limit of 10: the first write stores only a part, and the next one fails.
    const bool replaced = replaceFileAtomically(path, std::string(200, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(replaced);
    EXPECT_EQ(dir.read("KVTOOL36.CFG"), "the old settings\r\n");
    EXPECT_EQ(dir.entries(), std::set<std::string>{"KVTOOL36.CFG"});
}

}  // namespace
}  // namespace kvtool
