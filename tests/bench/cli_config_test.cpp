// The configuration file as the subcommands load it: the file found by
// itself falls back to the defaults with a note that says why; a file named
// with --config must be usable, or the run ends with status 2 and the line
// and field at fault, before a byte goes to the module.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli_fixture.h"
#include "testing/config_file_fixture.h"

namespace kvtool::testing {
namespace {

// A file whose line 2 holds an input buffer size no screen can set.
const std::string OUT_OF_LIMITS_FILE =
    "0,135,161,7,2,0\r\n"
    "0,0,\"COM1:\",40000,1,0,1,10.00064,128\r\n"
    "0,0,0,0,0,0\r\n"
    "0\r\n"
    "0,0,0,1,0,0\r\n";

enum class FileAtPath { Missing, Directory, OutOfLimits, Unreadable };

void makeFile(const std::string& path, FileAtPath kind) {
    switch (kind) {
        case FileAtPath::Missing:
            break;
        case FileAtPath::Directory:
            std::filesystem::create_directory(path);
            break;
        case FileAtPath::OutOfLimits:
            std::ofstream(path, std::ios::binary) << OUT_OF_LIMITS_FILE;
            break;
        case FileAtPath::Unreadable:
            std::ofstream(path, std::ios::binary) << DEFAULT_CONFIG_FILE;
            ::chmod(path.c_str(), 0);
            break;
    }
}

TEST(ConfigurationLoad, ANamedFileThatCannotBeUsedEndsWithStatusTwoAndTheReason) {
    const struct {
        FileAtPath kind;
        const char* reason;
    } cases[] = {
        {FileAtPath::Missing, "can't read the configuration file PATH: there is no such file"},
        {FileAtPath::Directory, "can't read the configuration file PATH: it is not a regular file"},
        {FileAtPath::OutOfLimits,
         "the configuration file PATH can't be used: line 2, field 4 (input_buffer_size): 40000 "
         "is not 1 to 32767"},
        {FileAtPath::Unreadable, "can't read the configuration file PATH: Permission denied"},
    };
    for (const auto& c : cases) {
        if (c.kind == FileAtPath::Unreadable && ::geteuid() == 0) continue;  // root reads it
        BenchWorld world;
        const std::string path = world.session.configPath;
        SCOPED_TRACE(c.reason);
        makeFile(path, c.kind);
        std::string expected = c.reason;
        expected.replace(expected.find("PATH"), 4, path);
        for (const char* command : {"info", "read", "scan"}) {
            SCOPED_TRACE(command);
            const std::size_t before = world.mark();
            const SubcommandResult result =
                runSubcommandIn(world, command, {}, {.configNamed = true});
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.err, "kvtool36: " + expected + "\n");
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(world.mark(), before) << "nothing goes to the module";
        }
        ::chmod(path.c_str(), 0644);
        std::filesystem::remove_all(path);
    }
}

// KVTOOL36.CFG looked for by itself keeps the defaults, and the note says
// what was wrong with it.
TEST(ConfigurationLoad, TheFileFoundByItselfFallsBackToTheDefaultsWithItsReason) {
    BenchWorld world;
    const std::string path = world.session.configPath;
    makeFile(path, FileAtPath::OutOfLimits);
    const SubcommandResult result = runSubcommandIn(world, "info", {});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "kvtool36: " + path +
                              " can't be used, line 2, field 4 (input_buffer_size): 40000 is not "
                              "1 to 32767: the program's defaults are used\n");
    EXPECT_NE(result.out.find("\nchannel: 7\n"), std::string::npos) << result.out;
    std::filesystem::remove(path);
}

TEST(ConfigurationLoad, AUsableNamedFileIsReadWithoutANote) {
    BenchWorld world;
    writeConfiguration(world, [](SessionState& state) { state.channel = 3; });
    const SubcommandResult result = runSubcommandIn(world, "info", {}, {.configNamed = true});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("\nchannel: 3\n"), std::string::npos) << result.out;
    std::filesystem::remove(world.session.configPath);
}

}  // namespace
}  // namespace kvtool::testing
