/*
 * Tests for RotatingFileWriter driven by an injected clock. The fixture passes a lambda that
 * returns now_, so a test moves time by assigning now_ before a write. The tests cover naming a
 * file after its period start, size-based generations with .1 and .2 suffixes, resuming the newest
 * generation on reopen, retention by count or by age, rejecting conflicting options, and how the
 * base-path symlink is created or refused. Files are read back directly or through the link.
 */
#include "service/logger/rotating_file_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace service::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using TimePoint = std::chrono::system_clock::time_point;

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/rotating_writer_XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// 2024-05-06 hh:mm:ss in local time.
TimePoint LocalTime(int hour, int minute, int second = 0) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 4;
  t.tm_mday = 6;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  // mktime reads the fields as local time; tm_mon is zero-based, so 4 is May.
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names of the files in `dir`, links included.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class RotatingFileWriterTest : public ::testing::Test {
 protected:
  // Puts the base path in the fixture folder by default, and after flagging a failure returns null
  // so that callers can ASSERT_NE on the result.
  std::unique_ptr<RotatingFileWriter> Open(RotatingFileOptions options) {
    if (options.base_path.empty()) options.base_path = (dir_.path() / "driver.log").string();
    auto writer = RotatingFileWriter::Open(options, [this] { return now_; });
    EXPECT_TRUE(writer.ok()) << writer.error().Error();
    return writer.ok() ? std::move(writer).value() : nullptr;
  }
  fs::path Base() const { return dir_.path() / "driver.log"; }
  std::string LinkTarget() const { return fs::read_symlink(Base()).string(); }

  TempDir dir_;
  // The clock lambda reads this field at every call, so assigning it moves time for the writer.
  TimePoint now_ = LocalTime(15, 37, 10);
};

TEST_F(RotatingFileWriterTest, NamesTheFileAfterThePeriodStart) {
  // At 15:37:10 the stamp is the local start of the period: 15 minutes gives 15:30, 60 gives 15:00
  // and 1440 gives midnight, while 0 and -5 stamp the current minute, as 1 does.
  struct Case {
    int rotation_minutes;
    const char* stamp;
  } cases[] = {
      {0, "202405061537"},  {1, "202405061537"},    {15, "202405061530"},
      {60, "202405061500"}, {1440, "202405060000"}, {-5, "202405061537"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation_minutes);
    RotatingFileOptions options;
    options.rotation_time = minutes(c.rotation_minutes);
    auto writer = Open(options);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->CurrentPath(), Base().string() + "." + c.stamp);
  }
}

TEST_F(RotatingFileWriterTest, StartsANewFileWhenThePeriodChanges) {
  RotatingFileOptions options;
  options.rotation_time = minutes(60);
  auto writer = Open(options);
  writer->Write("first\n");
  // 15:59:59 is still inside the 15:00 period, so no new file is started yet.
  now_ = LocalTime(15, 59, 59);
  writer->Write("second\n");
  EXPECT_EQ(LinkTarget(), "driver.log.202405061500");
  now_ = LocalTime(16, 5);
  writer->Write("third\n");

  EXPECT_EQ(Read(Base().string() + ".202405061500"), "first\nsecond\n");
  EXPECT_EQ(Read(Base().string() + ".202405061600"), "third\n");
  EXPECT_EQ(LinkTarget(), "driver.log.202405061600");
  EXPECT_EQ(Read(Base()), "third\n");  // through the link
}

TEST_F(RotatingFileWriterTest, StartsANewFileWhenTheNextLineWouldPassTheSizeLimit) {
  RotatingFileOptions options;
  options.rotation_time = minutes(60);
  // With a 20-byte limit, two 10-byte lines fill a file exactly, and a third would pass the limit
  // and opens the next generation.
  options.rotation_size = 20;
  auto writer = Open(options);
  for (int i = 1; i <= 5; ++i) writer->Write("line-000" + std::to_string(i) + "\n");  // 10 bytes
  writer->Write(std::string(30, 'x') + "\n");  // alone bigger than the limit: kept whole
  writer->Write("line-0006\n");

  std::string stamp = Base().string() + ".202405061500";
  EXPECT_EQ(Read(stamp), "line-0001\nline-0002\n");
  EXPECT_EQ(Read(stamp + ".1"), "line-0003\nline-0004\n");
  EXPECT_EQ(Read(stamp + ".2"), "line-0005\n");
  EXPECT_EQ(Read(stamp + ".3"), std::string(30, 'x') + "\n");
  EXPECT_EQ(Read(stamp + ".4"), "line-0006\n");
  EXPECT_EQ(LinkTarget(), "driver.log.202405061500.4");

  // A restart in the same period continues in the newest file.
  writer.reset();
  writer = Open(options);
  EXPECT_EQ(writer->CurrentPath(), stamp + ".4");
  writer->Write("line-0007\n");
  EXPECT_EQ(Read(stamp + ".4"), "line-0006\nline-0007\n");

  // The next period starts again without a generation suffix.
  now_ = LocalTime(16, 0);
  writer->Write("line-0008\n");
  EXPECT_EQ(LinkTarget(), "driver.log.202405061600");
}

TEST_F(RotatingFileWriterTest, KeepsOnlyTheNewestFilesByCount) {
  // Files that are not the writer's must survive retention.
  std::ofstream(dir_.path() / "driver.log.notes") << "keep";
  std::ofstream(dir_.path() / "other.log.202405061530") << "keep";
  // An 8-digit stamp does not match the writer's 12-digit names, so this file is left alone as
  // well.
  std::ofstream(dir_.path() / "driver.log.20240506") << "keep";

  RotatingFileOptions options;
  options.rotation_time = minutes(1);
  options.rotation_count = 3;
  // A 6-byte limit holds one 5-byte line, so the extra write at 15:44 rotates to .1.
  options.rotation_size = 6;
  auto writer = Open(options);
  for (int m = 0; m < 5; ++m) {
    now_ = LocalTime(15, 40 + m);
    writer->Write("line\n");
  }
  writer->Write("more\n");  // a size rotation within 15:44 counts as a file too

  // The 15:37 file made by Open and the 15:40 to 15:42 files are removed, so only the three newest
  // writer files, the link and the foreign files remain.
  EXPECT_EQ(
      Names(dir_.path()),
      (std::set<std::string>{"driver.log", "driver.log.202405061543", "driver.log.202405061544",
                             "driver.log.202405061544.1", "driver.log.notes",
                             "other.log.202405061530", "driver.log.20240506"}));
}

TEST_F(RotatingFileWriterTest, RemovesFilesOlderThanTheMaximumAge) {
  // Creates a file and backdates its modification time by `age` relative to the fixed clock.
  auto make = [&](const std::string& name, minutes age) {
    fs::path p = dir_.path() / name;
    std::ofstream(p) << "old";
    fs::last_write_time(p, std::chrono::file_clock::from_sys(now_ - age));
  };
  struct Case {
    int64_t max_age_minutes;  // 0: the default of seven days
    std::set<std::string> kept;
  } cases[] = {
      {60, {"driver.log.202405061530"}},
      {0, {"driver.log.202405061530", "driver.log.202405050000", "driver.log.202405010000.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_age_minutes);
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
    make("driver.log.202405061530", minutes(30));
    make("driver.log.202405050000", minutes(24 * 60));
    // A generation suffix does not exempt a file from the age check.
    make("driver.log.202405010000.2", minutes(6 * 24 * 60));
    make("driver.log.202404010000", minutes(8 * 24 * 60));

    RotatingFileOptions options;
    options.max_age = minutes(c.max_age_minutes);
    // Retention runs at Open, so no write is needed.
    auto writer = Open(options);
    std::set<std::string> want = c.kept;
    // The link, and the 15:37 file that Open creates, are present in every case.
    want.insert({"driver.log", "driver.log.202405061537"});
    EXPECT_EQ(Names(dir_.path()), want);
  }
}

TEST_F(RotatingFileWriterTest, RejectsBothRetentionLimits) {
  RotatingFileOptions options;
  options.base_path = Base().string();
  options.max_age = minutes(10);
  options.rotation_count = 2;
  auto writer = RotatingFileWriter::Open(options, [this] { return now_; });
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().Error(), "options MaxAge and RotationCount cannot be both set");
  // The conflict is reported before any file or link is made.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(RotatingFileWriterTest, ReplacesAStaleLinkButNotAFolder) {
  // A dangling link to an old file at the base path gets repointed at the new file.
  fs::create_symlink("driver.log.199901010000", Base());
  auto writer = Open({});
  EXPECT_EQ(LinkTarget(), "driver.log.202405061537");
  writer.reset();

  fs::remove(Base());
  fs::create_directory(Base());
  RotatingFileOptions options;
  options.base_path = Base().string();
  auto failed = RotatingFileWriter::Open(options, [this] { return now_; });
  ASSERT_FALSE(failed.ok());
  // A folder at the base path is not removed; Open fails instead.
  EXPECT_NE(failed.error().Error().find("is a folder"), std::string::npos);
}

}  // namespace
}  // namespace service::logger
