// The log file: created 0644 with its header, appended to without a second
// header, after a failed write silent, with the failure told once, and opened
// again by its name after log rotation moved it.
#include "datalog/data_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kvtool {
namespace {

// The time is fixed, so a row built again for the expected text gives the same CSV line as the one
// recorded.
LogRow rowWithMessage(const std::string& message) {
    LogRow row;
    row.time = "2026-12-24T09:01:02.345+01:00";
    row.source = std::string(LOG_SOURCE_LIVE);
    row.message = message;
    return row;
}

// Read in binary so that the CR LF line ends are compared as they were written.
std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives each test its own directory under the system's temporary one. The process id and the test
// name keep parallel runs apart, and SetUp clears what an earlier run with the same name may have
// left.
class FileDataLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        directory_ = std::filesystem::temp_directory_path() /
                     ("kvtool36-log-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }
    std::filesystem::path directory_;
};

TEST_F(FileDataLogTest, ANewFileGetsTheHeaderAndMode0644) {
    const std::filesystem::path path = directory_ / "new.csv";
    // The mask is taken from the mode that open() asks for: with 077 the file would come out as
    // 0600. It belongs to the whole process, so it is put back straight after the open.
    const mode_t oldMask = ::umask(0);
    std::string error;
    auto log = FileDataLog::open(path.string(), error);
    ::umask(oldMask);
    ASSERT_TRUE(log) << error;
    log->record(rowWithMessage("one"));
    // Written at once: readable before the log is closed.
    EXPECT_EQ(contentsOf(path), csvHeaderLine() + csvLine(rowWithMessage("one")));
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // Masking with 0777 drops the file type bits that st_mode also carries.
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST_F(FileDataLogTest, AnExistingLogIsAppendedToAndAnEmptyOneGetsTheHeader) {
    const std::filesystem::path path = directory_ / "old.csv";
    std::ofstream(path) << "";
    std::string error;
    // The temporary log is destroyed at the end of the statement, which closes the file. The
    // second open then finds a file that is no longer empty and writes no header.
    FileDataLog::open(path.string(), error)->record(rowWithMessage("first run"));
    FileDataLog::open(path.string(), error)->record(rowWithMessage("second run"));
    EXPECT_EQ(contentsOf(path), csvHeaderLine() + csvLine(rowWithMessage("first run")) +
                                    csvLine(rowWithMessage("second run")));
}

TEST_F(FileDataLogTest, ARowCutShortByAnEarlierRunIsEndedBeforeTheNextRow) {
    // A full disk stopped the last run in the middle of a row.
    const std::filesystem::path path = directory_ / "cut.csv";
    const std::string earlier = csvHeaderLine() + csvLine(rowWithMessage("whole"));
    // The first 20 characters leave off the line end, so the file's last byte is not a newline and
    // open() writes CR LF before the next row. The torn row stays in the file.
    const std::string cut = csvLine(rowWithMessage("cut short")).substr(0, 20);
    std::ofstream(path, std::ios::binary) << earlier << cut;
    std::string error;
    FileDataLog::open(path.string(), error)->record(rowWithMessage("next run"));
    EXPECT_EQ(contentsOf(path), earlier + cut + "\r\n" + csvLine(rowWithMessage("next run")));
}

TEST_F(FileDataLogTest, AFileThatCannotBeOpenedOrWrittenSaysWhy) {
    std::string error;
    // O_CREAT makes the file but not the directory above it.
    EXPECT_FALSE(FileDataLog::open((directory_ / "missing" / "x.csv").string(), error));
    EXPECT_EQ(error, "No such file or directory");
    EXPECT_FALSE(FileDataLog::open(directory_.string(), error));
    EXPECT_EQ(error, "Is a directory");
    if (std::filesystem::exists("/dev/full")) {
        // This device opens normally and refuses every write, so it is the header written by the
        // constructor that fails and makes open() return null.
        EXPECT_FALSE(FileDataLog::open("/dev/full", error));
        EXPECT_EQ(error, "No space left on device");
    }
    // A FIFO nobody reads would hold the program up before its first screen.
    const std::string fifo = (directory_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // With O_NONBLOCK, opening a FIFO for writing without a reader fails at once with ENXIO, whose
    // text is expected below.
    EXPECT_FALSE(FileDataLog::open(fifo, error));
    EXPECT_EQ(error, "No such device or address");
}

TEST(FileDataLogFailure, AFailedWriteIsToldOnceAndEndsTheLog) {
    // A pipe whose reader has gone: every write fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // With SIGPIPE ignored, the write returns EPIPE instead of the signal ending the test program.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The log takes over the write end and closes it in its destructor, so the test closes just
    // the read end.
    FileDataLog log(ends[1], "the log file pipe");
    log.record(rowWithMessage("kept"));
    EXPECT_TRUE(log.takeFailure().empty());
    std::string written(4096, '\0');
    // The header and the row are already in the pipe, and one read collects both.
    const ssize_t got = ::read(ends[0], written.data(), written.size());
    ASSERT_GT(got, 0);
    written.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(written, csvHeaderLine() + csvLine(rowWithMessage("kept")));

    ::close(ends[0]);
    log.record(rowWithMessage("lost"));
    EXPECT_TRUE(log.failed());
    // No byte of the row went out, so cutPartialRow returns early and adds nothing to the text.
    EXPECT_EQ(log.takeFailure(), "the log file pipe: Broken pipe");
    // takeFailure tells a failure once, while failure() below still holds the text.
    EXPECT_TRUE(log.takeFailure().empty());
    log.record(rowWithMessage("not tried"));
    EXPECT_EQ(log.failure(), "the log file pipe: Broken pipe");
}

TEST_F(FileDataLogTest, ReopenedAfterRotationTheRowsGoOnInANewFileWithItsHeader) {
    const std::filesystem::path path = directory_ / "lab.csv";
    std::string error;
    auto log = FileDataLog::open(path.string(), error);
    ASSERT_TRUE(log) << error;
    log->record(rowWithMessage("one"));
    // A rename does not touch the open descriptor, which stays with the moved file until reopen()
    // opens the path again.
    std::filesystem::rename(path, directory_ / "lab.csv.1");
    log->record(rowWithMessage("two"));  // still the moved file's
    ASSERT_TRUE(log->reopen(error)) << error;
    log->record(rowWithMessage("three"));
    EXPECT_EQ(contentsOf(directory_ / "lab.csv.1"),
              csvHeaderLine() + csvLine(rowWithMessage("one")) + csvLine(rowWithMessage("two")));
    // The path no longer existed, so reopen() created an empty file and wrote the header into it.
    EXPECT_EQ(contentsOf(path), csvHeaderLine() + csvLine(rowWithMessage("three")));

    // A name that cannot be opened again: the rows stay with the open file.
    std::filesystem::rename(path, directory_ / "lab.csv.2");
    // A directory under the log's name makes the open fail. reopen() closes the old descriptor
    // only once it has a new one, so row four still reaches lab.csv.2.
    std::filesystem::create_directory(path);
    EXPECT_FALSE(log->reopen(error));
    EXPECT_EQ(error, "Is a directory");
    log->record(rowWithMessage("four"));
    EXPECT_EQ(contentsOf(directory_ / "lab.csv.2"),
              csvHeaderLine() + csvLine(rowWithMessage("three")) + csvLine(rowWithMessage("four")));
    // A refused reopen is reported through error alone; it does not count as a write failure,
    // which would stop further rows.
    EXPECT_FALSE(log->failed());
}

}  // namespace
}  // namespace kvtool
