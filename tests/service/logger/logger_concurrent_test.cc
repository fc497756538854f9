/*
 * Stress tests for the logger and the rotating file writer under concurrent writers. Four threads
 * each emit 500 uniquely numbered lines while a small size limit forces rotations, and then every
 * file in the temporary folder is read back. Each line must parse as JSON, and each message must
 * appear exactly once across all files, which shows that writes are serialised and none is split
 * or lost at a rotation. The logger test also runs a thread that keeps issuing filtered debug
 * calls, so level checks run alongside the writes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

#include "service/logger/logger.h"
#include "service/logger/rotating_file_writer.h"

namespace service::logger {
namespace {

namespace fs = std::filesystem;

// Together these give 2000 distinct messages, the count that ExpectEveryLineOnceAndWhole checks
// against.
constexpr int kThreads = 4;
constexpr int kLinesPerThread = 500;

// Creates a unique folder under /tmp with mkdtemp and removes it with all its contents on
// destruction, ignoring errors.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/logger_concurrent_XXXXXX";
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

// Reads every line of the writer's files and checks each entry arrived once and whole.
void ExpectEveryLineOnceAndWhole(const fs::path& dir) {
  std::map<std::string, int> seen;
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The base path is a symlink to the current file, so skipping it stops that file's lines from
    // being counted twice.
    if (fs::is_symlink(e.symlink_status())) continue;
    ++files;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      auto j = common::json::Parse(line);
      ASSERT_TRUE(j.ok()) << "torn line in " << e.path() << ": " << line;
      // A message seen in two files, or twice in one file, pushes its count above 1.
      ++seen[(*j)["msg"].get<std::string>()];
    }
  }
  EXPECT_GT(files, 1) << "the size limit should have rotated the file";
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesPerThread));
  for (const auto& [msg, count] : seen) EXPECT_EQ(count, 1) << msg;
}

TEST(LoggerConcurrentTest, LinesFromManyThreadsStayWholeAcrossRotations) {
  TempDir dir;
  LogConfig config;
  config.Level = 4;
  config.Format = "json";
  config.Output = "file";
  config.OutputFile = (dir.path() / "driver.log").string();
  config.RotationSize = 16 * 1024;
  config.RotationCount = 1000;
  ASSERT_TRUE(NewLogger(config).ok());

  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  // Level checks race with writes by design; they must stay data-race free.
  threads.emplace_back([&] {
    while (!stop.load()) {
      Debugf("never %d", 1);
    }
  });
  std::vector<std::jthread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        // The padding makes every line at least 40 bytes, so 2000 lines pass 80,000 bytes against
        // the 16 KiB limit and rotate many times.
        Entry(Fields{{"padding", std::string(40, 'p')}}).Infof("thread %d line %d", t, i);
      }
    });
  }
  // Writers are joined before the debug thread is stopped, so level checks overlap every write.
  writers.clear();  // joins
  stop.store(true);
  threads.clear();

  LogConfig restore;
  restore.Level = 4;
  // Switching away from file output before reading flushes the last file, and later tests do not
  // log into a folder that TempDir deletes.
  ASSERT_TRUE(NewLogger(restore).ok());  // closes the file
  ExpectEveryLineOnceAndWhole(dir.path());
}

TEST(RotatingFileWriterConcurrentTest, WritesFromManyThreadsAreSerialised) {
  TempDir dir;
  std::atomic<int64_t> ticks{0};
  auto start = std::chrono::system_clock::now();
  RotatingFileOptions options;
  options.base_path = (dir.path() / "driver.log").string();
  options.rotation_size = 8 * 1024;
  options.rotation_count = 1000;
  // Every call moves the clock a little, so period changes race with size rotations.
  auto writer = RotatingFileWriter::Open(
      options, [&] { return start + std::chrono::milliseconds(50 * ticks.fetch_add(1)); });
  ASSERT_TRUE(writer.ok()) << writer.error().Error();
  std::vector<std::jthread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // Threads share the raw pointer, while the unique_ptr stays owned by `writer` until the reset
    // below.
    writers.emplace_back([t, w = writer->get()] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        w->Write("{\"msg\":\"" + std::to_string(t) + "-" + std::to_string(i) + "\",\"pad\":\"" +
                 std::string(30, 'x') + "\"}\n");
      }
    });
  }
  writers.clear();
  // Destroying the writer after the joins closes its file before the contents are read.
  writer->reset();
  ExpectEveryLineOnceAndWhole(dir.path());
}

}  // namespace
}  // namespace service::logger
