/*
 * Unit tests for the logger's public functions: level filtering, the text and JSON line forms,
 * field escaping and ordering, fields taken from a context, output selection, file output through
 * a rotating link, failed setup and trace id generation. The LoggerTest fixture reconfigures the
 * logger for each case and replaces its output with a callback that collects lines under a mutex.
 * TearDown restores level 4 with the default output and clears the version, so no test leaks state
 * into the next. The output-selection test instead captures the real stdout and stderr descriptors
 * with FdCapture.
 */
#include "service/logger/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace {

// Counts how often it is formatted, to show that filtered calls format nothing.
struct Counted {
  // Incremented by the formatter each time the value is formatted; the test owns the counter.
  int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const Counted& c, Ctx& ctx) const {
    // Counting happens here, and then the value prints as the fixed text "counted".
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace service::logger {
namespace {

namespace fs = std::filesystem;

// Matches an RFC 3339 timestamp to the second, with either Z or a numeric offset and no fraction.
const std::regex kRfc3339(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}))");

// Runs in a fresh process (the threadsafe style re-executes the binary), so it sees the state
// before any NewLogger.
TEST(LoggerStartTest, BeforeConfigurationWritesTextAtInfoToStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern pins the default form: text with time, level and a bare message, since multi-byte
  // text without spaces is not quoted. The debug line is dropped by the default info level. fflush
  // and _Exit end the child with its output written and no destructors run.
  EXPECT_EXIT(
      {
        Debugf("hidden");
        Infof("服务启动，运行模式：%s，版本号：%s，进程号：%d", "debug", "v4.0.9", 42);
        std::fflush(nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^time=[0-9T:+Z-]+ level=info msg=服务启动，运行模式：debug，版本号：v4.0.9，进程号：42\n$");
}

class LoggerTest : public ::testing::Test {
 protected:
  // Every test starts from an empty config with captured output and reconfigures as it needs.
  void SetUp() override { Configure({}); }

  void TearDown() override {
    LogConfig restore;
    restore.Level = 4;
    ASSERT_TRUE(NewLogger(restore).ok());
    SetVersion("");
  }

  // NewLogger with `config`, then captures what is written.
  void Configure(const LogConfig& config) {
    auto cleanup = NewLogger(config);
    ASSERT_TRUE(cleanup.ok()) << cleanup.error().Error();
    SetOutputForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Records a failure unless exactly one line was captured, and returns an empty string when none
  // was.
  std::string OnlyLine() {
    auto lines = Lines();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? "" : lines[0];
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

// An empty format leaves the logger in its text form.
LogConfig WithLevel(int64_t level, std::string format = "") {
  LogConfig c;
  c.Level = level;
  c.Format = std::move(format);
  return c;
}

TEST_F(LoggerTest, WritesOnlyEntriesUpToTheConfiguredLevel) {
  // The table fixes the numbering: 0 keeps only panic, 2 drops warn, 4 keeps info and warn but not
  // debug, and 5 still drops trace. 6 or anything above it, such as 99, keeps trace, and a
  // negative value such as -3 behaves like 0.
  struct Case {
    int64_t configured;
    Level entry;
    bool written;
  } cases[] = {
      {4, Level::kDebug, false}, {4, Level::kInfo, true},   {4, Level::kWarn, true},
      {0, Level::kPanic, true},  {0, Level::kFatal, false}, {0, Level::kError, false},
      {5, Level::kTrace, false}, {6, Level::kTrace, true},  {2, Level::kWarn, false},
      {99, Level::kTrace, true}, {-3, Level::kPanic, true}, {-3, Level::kFatal, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "level " << c.configured << " entry " << static_cast<int>(c.entry));
    // Cleared before each case so that the count covers only this case's two calls.
    lines_.clear();
    Configure(WithLevel(c.configured));
    int formatted = 0;
    Entry(Fields{}).Logf(c.entry, "value %v", Counted{&formatted});
    Write(c.entry, {}, "direct");
    EXPECT_EQ(Lines().size(), c.written ? 2u : 0u);
    // A filtered Logf must not format its arguments at all, so the counter stays 0.
    EXPECT_EQ(formatted, c.written ? 1 : 0);
  }
}

// With Level unset, error and warn are dropped and only panic gets through.
TEST_F(LoggerTest, AbsentLevelWritesOnlyPanic) {
  Configure(LogConfig{});
  Errorf("e");
  Warnln("w");
  Write(Level::kPanic, {}, "p");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_NE(Lines()[0].find("level=panic"), std::string::npos);
}

TEST_F(LoggerTest, PlainFunctionsUseTheirLevelNames) {
  Configure(WithLevel(6));
  Debugf("a");
  Debugln("b");
  Infof("c");
  Warnf("d");
  Warnln("e");
  Errorf("f");
  Errorln("g");
  Tracef("h");
  Write(Level::kFatal, {}, "i");
  // Warn entries are named "warning", not "warn".
  std::vector<std::string> want = {"debug", "debug", "info",  "warning", "warning",
                                   "error", "error", "trace", "fatal"};
  auto lines = Lines();
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NE(lines[i].find(" level=" + want[i] + " "), std::string::npos) << lines[i];
  }
}

// Format matching is case-sensitive: anything other than "json", including the empty string, gives
// text.
TEST_F(LoggerTest, OnlyLowerCaseJsonSelectsTheJsonForm) {
  struct Case {
    const char* format;
    bool json;
  } cases[] = {{"json", true}, {"JSON", false}, {"Json", false}, {"", false}, {"text", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    lines_.clear();
    Configure(WithLevel(4, c.format));
    Infof("hello");
    std::string line = OnlyLine();
    EXPECT_EQ(line.starts_with("{\"time\":"), c.json) << line;
    EXPECT_EQ(line.starts_with("time="), !c.json) << line;
    EXPECT_TRUE(line.ends_with("\n"));
  }
}

TEST_F(LoggerTest, JsonLinesAreValidJsonWithEveryField) {
  Configure(WithLevel(4, "json"));
  // A field named msg collides with the message and is expected back under fields.msg.
  Fields fields = {
      {"quote", "say \"hi\"\\"},  {"newline", "a\nb\tc"},  {"html", "<a href='x'>&</a>"},
      {"bad_utf8", "x\xff\xc3"},  {"chinese", "服务启动"}, {"control", std::string("\x01\x7f", 2)},
      {"msg", "not the message"},
  };
  Entry(fields).Warnf("done %d%%", 100);
  std::string line = OnlyLine();
  ASSERT_TRUE(line.ends_with("}\n"));
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one entry, one line";
  EXPECT_NE(line.find("\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e"), std::string::npos);
  // time, level and msg lead the object.
  EXPECT_LT(line.find("\"time\""), line.find("\"level\""));
  EXPECT_LT(line.find("\"level\""), line.find("\"msg\""));
  EXPECT_LT(line.find("\"msg\""), line.find("\"bad_utf8\""));

  auto parsed = common::json::Parse(line);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Error() << "\n" << line;
  const auto& j = *parsed;
  EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), kRfc3339)) << j["time"];
  EXPECT_EQ(j["level"], "warning");
  EXPECT_EQ(j["msg"], "done 100%");
  EXPECT_EQ(j["fields.msg"], "not the message");
  EXPECT_EQ(j["quote"], "say \"hi\"\\");
  EXPECT_EQ(j["newline"], "a\nb\tc");
  EXPECT_EQ(j["html"], "<a href='x'>&</a>");
  // The lone 0xff byte and the truncated 0xc3 lead byte each become U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(j["bad_utf8"], "x\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(j["chinese"], "服务启动");
  EXPECT_EQ(j["control"], std::string("\x01\x7f", 2));
  // Ten keys: time, level and msg, plus the seven fields with the colliding one renamed.
  EXPECT_EQ(j.size(), 10u);
}

// A value is quoted only when it holds a space, a quote, an equals sign, a control byte, invalid
// UTF-8 or U+2028. A backslash alone does not force quotes but is doubled once quoting applies,
// and an empty value is written as nothing.
TEST_F(LoggerTest, TextFormQuotesValuesThatWouldBreakTheLine) {
  struct Case {
    std::string value;
    std::string written;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"two words", "\"two words\""},
      {"a\"b", "\"a\\\"b\""},
      {"k=v", "\"k=v\""},
      {"line\nbreak\t", "\"line\\nbreak\\t\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"back\\slash", "back\\slash"},
      {"with \\ and space", "\"with \\\\ and space\""},
      {"服务启动，版本号：v1", "服务启动，版本号：v1"},
      {"bad\xff", "\"bad\\xff\""},
      {"sep\xe2\x80\xa8", "\"sep\\u2028\""},
  };
  Configure(WithLevel(4));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    lines_.clear();
    Entry(Fields{{"v", c.value}}).Infof("m");
    std::string line = OnlyLine();
    EXPECT_TRUE(line.ends_with(" msg=m v=" + c.written + "\n")) << line;
  }
}

// Fields follow msg in key order, a field named level is renamed fields.level, and the message is
// quoted because it contains spaces.
TEST_F(LoggerTest, TextFormStartsWithTimeLevelMessageThenSortedFields) {
  Configure(WithLevel(4));
  Entry(Fields{{"zeta", "1"}, {"alpha", "2"}, {"level", "x"}, {"mid", "3"}})
      .Errorf("failed %s", "twice over");
  std::string line = OnlyLine();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      line, m,
      std::regex(R"(time=(\S+) level=error msg="failed twice over" alpha=2 fields\.level=x )"
                 R"(mid=3 zeta=1\n)")))
      << line;
  EXPECT_TRUE(std::regex_match(m[1].str(), kRfc3339)) << m[1];
}

// WithContext adds the version together with the context's tag, trace id, user id and stack, and
// leaves out any that are empty.
TEST_F(LoggerTest, ContextEntryCarriesVersionAndTheContextValues) {
  SetVersion("v4.0.9");
  Configure(WithLevel(4, "json"));
  common::Context root = common::Context().WithTag("__main__");
  WithContext(root).Infof("started");

  common::ResponseError cause = common::PlainErrorWithStack("disk full");
  common::Context request = root.WithTraceId("trace-id-1").WithUserId("u7").WithStack(cause);
  WithContext(request).WithField("service_id", "s1").Errorf("save failed");
  WithContext(common::Context()).Infof("bare");
  Infof("plain");

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  auto first = *common::json::Parse(lines[0]);
  EXPECT_EQ(first["tag"], "__main__");
  EXPECT_EQ(first["version"], "v4.0.9");
  EXPECT_FALSE(first.contains("trace_id"));
  EXPECT_FALSE(first.contains("user_id"));
  EXPECT_FALSE(first.contains("stack"));

  auto second = *common::json::Parse(lines[1]);
  EXPECT_EQ(second["trace_id"], "trace-id-1");
  EXPECT_EQ(second["user_id"], "u7");
  EXPECT_EQ(second["service_id"], "s1");
  EXPECT_EQ(second["stack"], cause.Verbose());
  EXPECT_TRUE(second["stack"].get<std::string>().starts_with("disk full\n"));

  auto third = *common::json::Parse(lines[2]);
  // An empty context adds no context fields, only the version.
  EXPECT_EQ(third.size(), 4u) << lines[2];  // time, level, msg, version

  auto fourth = *common::json::Parse(lines[3]);
  EXPECT_EQ(fourth.size(), 3u) << "plain functions add no fields: " << lines[3];
}

// Points `fd` at a temporary file for the life of the object and gives back what was written.
class FdCapture {
 public:
  // dup keeps a copy of the original descriptor so that Finish can put it back, and dup2 then
  // makes `fd` refer to the temporary file.
  explicit FdCapture(int fd) : fd_(fd) {
    char name[] = "/tmp/logger_capture_XXXXXX";
    tmp_ = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(fd_);
    ::dup2(tmp_, fd_);
  }
  // Restores the descriptor only once, marked by saved_ becoming -1, so a second call or the
  // destructor just rereads the file.
  std::string Finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      ::close(tmp_);
      saved_ = -1;
    }
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  ~FdCapture() {
    // Restores the descriptor if Finish was never called, then deletes the temporary file.
    Finish();
    ::unlink(path_.c_str());
  }

 private:
  int fd_;
  int tmp_;
  int saved_;
  std::string path_;
};

TEST_F(LoggerTest, OutputSelection) {
  // Only "stdout" selects standard output. "stderr", "file" without a path, "syslog" and an empty
  // value all end on standard error, and the syslog case succeeds despite its unusable OutputFile.
  struct Case {
    const char* output;
    const char* output_file;
    int fd;
  } cases[] = {
      {"stdout", "", STDOUT_FILENO}, {"stderr", "", STDERR_FILENO},
      {"file", "", STDERR_FILENO},   {"syslog", "/nonexistent/x.log", STDERR_FILENO},
      {"", "", STDERR_FILENO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    LogConfig config = WithLevel(4);
    config.Output = c.output;
    config.OutputFile = c.output_file;
    ASSERT_TRUE(NewLogger(config).ok());
    std::string out, err;
    {
      FdCapture capture_out(STDOUT_FILENO);
      FdCapture capture_err(STDERR_FILENO);
      Infof("where am I");
      // Both captures end before the checks, so any failure messages reach the real streams.
      err = capture_err.Finish();
      out = capture_out.Finish();
    }
    const std::string& hit = c.fd == STDOUT_FILENO ? out : err;
    const std::string& miss = c.fd == STDOUT_FILENO ? err : out;
    EXPECT_NE(hit.find("msg=\"where am I\""), std::string::npos) << hit;
    EXPECT_EQ(miss.find("where am I"), std::string::npos) << miss;
  }
}

// Creates a unique folder under /tmp and removes it recursively on destruction, ignoring errors.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/logger_test_XXXXXX";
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

TEST_F(LoggerTest, FileOutputWritesThroughTheLinkedFile) {
  TempDir dir;
  LogConfig config = WithLevel(4, "json");
  config.Output = "file";
  // The sub folder does not exist yet, so NewLogger has to create it.
  config.OutputFile = (dir.path() / "sub" / "driver.log").string();
  config.RotationCount = 3;
  ASSERT_TRUE(NewLogger(config).ok());
  Infof("to the file");
  Debugf("dropped");
  fs::path link = dir.path() / "sub" / "driver.log";
  // The configured path becomes a symlink to a file named after the base name plus a 12-digit
  // period stamp.
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(
      std::regex_match(fs::read_symlink(link).string(), std::regex(R"(driver\.log\.\d{12})")));
  std::ifstream in(link);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ((*common::json::Parse(line))["msg"], "to the file");
  // The debug line was filtered out, so the file holds exactly one line.
  EXPECT_FALSE(std::getline(in, line));
}

TEST_F(LoggerTest, FailedSetupIsReportedAndChangesNothing) {
  TempDir dir;
  fs::path blocker = dir.path() / "not-a-folder";
  // A regular file where the log folder should be makes folder creation fail.
  std::ofstream(blocker) << "x";
  struct Case {
    LogConfig config;
    std::string error;
  };
  LogConfig both = WithLevel(0, "json");
  both.Output = "file";
  both.OutputFile = (dir.path() / "driver.log").string();
  both.MaxAge = 60;
  both.RotationCount = 5;
  // MaxAge is cleared so that this case fails on the folder, not on the retention check.
  LogConfig unwritable = both;
  unwritable.MaxAge = 0;
  unwritable.OutputFile = (blocker / "driver.log").string();
  Case cases[] = {
      {both, "options MaxAge and RotationCount cannot be both set"},
      {unwritable, "create log folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Configure(WithLevel(4));
    lines_.clear();
    auto result = NewLogger(c.config);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().Error().find(c.error), std::string::npos) << result.error().Error();
    // The level, form and output are untouched, so the caller can still report the failure.
    Infof("start failed");
    // The text form and the captured output show that the fixture's level-4 config survived the
    // failed call.
    EXPECT_TRUE(OnlyLine().starts_with("time=")) << OnlyLine();
  }
  // The rejected retention config created no log file either.
  EXPECT_FALSE(fs::exists(dir.path() / "driver.log"));
}

TEST(TraceIdTest, FormatAndCounter) {
  // Expected form: trace-id-<pid>-<year.month.day.hour.minute.second>[.fraction]-<counter>.
  const std::regex re(R"(trace-id-(\d+)-\d{4}(\.\d{2}){5}(\.\d{1,3})?-(\d+))");
  std::string a = NewTraceID();
  std::string b = NewTraceID();
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_match(a, ma, re)) << a;
  ASSERT_TRUE(std::regex_match(b, mb, re)) << b;
  EXPECT_EQ(ma[1], std::to_string(::getpid()));
  // Consecutive ids carry a counter that rises by exactly one.
  EXPECT_EQ(std::stoull(mb[4]), std::stoull(ma[4]) + 1);
  EXPECT_NE(a, b);
}

TEST(TraceIdTest, TimeDropsTrailingFractionZeros) {
  // tm_mon is zero-based, so 4 is May, and tm_isdst of -1 lets mktime decide on daylight saving.
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 4;
  local.tm_mday = 6;
  local.tm_hour = 15;
  local.tm_min = 30;
  local.tm_sec = 45;
  local.tm_isdst = -1;
  auto base = std::chrono::system_clock::from_time_t(std::mktime(&local));
  struct Case {
    int micros;
    const char* suffix;
  } cases[] = {{0, ""},          {500000, ".5"}, {120000, ".12"}, {7000, ".007"},
               {999999, ".999"}, {900, ""},      {100100, ".1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.micros);
    EXPECT_EQ(TraceIDTimeForTest(base + std::chrono::microseconds(c.micros)),
              std::string("2024.05.06.15.30.45") + c.suffix);
  }
}

}  // namespace
}  // namespace service::logger
