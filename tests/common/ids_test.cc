/*
 * Checks the id generators. An object id is 24 lowercase hex digits: a four-byte seconds
 * timestamp, five process bytes and a three-byte big-endian counter. Object ids stay unique across
 * threads, and the hex check accepts either case but only exactly 24 digits. Version 4 and version
 * 1 UUIDs use the dashed 36-character form with their version digit and variant. Version 4 ids
 * stay distinct across threads and between a parent and its forked child.
 */
#include "common/ids.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace common {
namespace {

// Reads bytes [first_byte, first_byte + bytes) of a hex id as one number. Each byte is two hex
// digits, so HexField(id, 9, 3) parses characters 18 to 23.
uint32_t HexField(const std::string& id, size_t first_byte, size_t bytes) {
  return static_cast<uint32_t>(std::stoul(id.substr(first_byte * 2, bytes * 2), nullptr, 16));
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(ObjectIdTest, HasTheBsonLayout) {
  const int64_t before = NowSeconds();
  const std::string first = NewObjectId();
  const std::string second = NewObjectId();
  const int64_t after = NowSeconds();

  for (const auto& id : {first, second}) {
    ASSERT_EQ(id.size(), 24u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_TRUE(IsObjectIdHex(id));
    // The first four bytes are the creation time in seconds, so they must lie between the clock
    // readings taken around the two calls.
    const int64_t seconds = HexField(id, 0, 4);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
  }
  // The five middle bytes identify the process and never change within it.
  EXPECT_EQ(first.substr(8, 10), second.substr(8, 10));
  // The counter is big-endian and grows by one per id, wrapping at 2^24.
  EXPECT_EQ(HexField(second, 9, 3), (HexField(first, 9, 3) + 1) & 0xFFFFFFu);
}

TEST(ObjectIdTest, IdsFromManyThreadsAreUnique) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<std::string>> made(kThreads);
  {
    // The jthreads join when this block ends, so every vector in made is complete before it is
    // read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&made, t] {
        // Each thread writes only its own vector, so the threads need no lock.
        made[t].reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) made[t].push_back(NewObjectId());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& ids : made) all.insert(ids.begin(), ids.end());
  // Any duplicate id would leave the set smaller than 20000.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(ObjectIdTest, RecognisesHexText) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"6523c1f4a1b2c3d4e5f60718", true},   {"6523C1F4A1B2C3D4E5F60718", true},
      {"6523c1f4a1b2c3d4e5f6071", false},    // 23 digits
      {"6523c1f4a1b2c3d4e5f607180", false},  // 25 digits
      {"6523c1f4a1b2c3d4e5f6071g", false},  {"", false},
      {"6523c1f4-1b2c3d4e5f60718", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsObjectIdHex(c.text), c.want);
  }
}

void ExpectUuidText(const std::string& id, char version) {
  ASSERT_EQ(id.size(), 36u) << id;
  for (size_t i = 0; i < id.size(); ++i) {
    // Dashes at 8, 13, 18 and 23 split the text into groups of 8, 4, 4, 4 and 12 hex digits.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_NE(std::string("0123456789abcdef").find(id[i]), std::string::npos) << id;
    }
  }
  // Character 14 is the first digit of the third group, which holds the version.
  EXPECT_EQ(id[14], version) << id;
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC 4122 variant
}

TEST(UuidTest, VersionFourTextIsRandomAndWellFormed) {
  const std::string a = NewUUIDv4();
  const std::string b = NewUUIDv4();
  ExpectUuidText(a, '4');
  ExpectUuidText(b, '4');
  EXPECT_NE(a, b);
}

TEST(UuidTest, VersionFourIdsAreUniqueAcrossThreadsAndForks) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;  // more than one random block per thread
  std::vector<std::vector<std::string>> made(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&made, t] {
        for (int i = 0; i < kPerThread; ++i) made[t].push_back(NewUUIDv4());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& ids : made) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));

  // A forked child must not repeat the ids its parent is about to make.
  (void)NewUUIDv4();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = NewUUIDv4();
    (void)!write(pipe_fds[1], id.data(), id.size());
    // _exit ends the child without running the parent's atexit handlers or the test framework's
    // teardown.
    _exit(0);
  }
  // Closing the parent's copy of the write end lets read return 0 if the child exits without
  // writing, instead of blocking for ever.
  close(pipe_fds[1]);
  const std::string parent_id = NewUUIDv4();
  char buffer[36];
  ssize_t got = 0;
  // A pipe read may return fewer bytes than asked for, so reading loops until all 36 have arrived
  // or the pipe ends.
  while (got < 36) {
    const ssize_t n = read(pipe_fds[0], buffer + got, sizeof(buffer) - got);
    if (n <= 0) break;
    got += n;
  }
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(got, 36);
  const std::string child_id(buffer, 36);
  ExpectUuidText(child_id, '4');
  // The parent made an id before the fork, so the child inherits the generator state; its next id
  // must still differ from the parent's next one.
  EXPECT_NE(child_id, parent_id);
}

TEST(UuidTest, VersionOneTextIsWellFormed) {
  const std::string a = NewUUIDv1();
  const std::string b = NewUUIDv1();
  ExpectUuidText(a, '1');
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace common
