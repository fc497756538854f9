#pragma once

// RotatingFileWriter: the log file output. Lines go to "<base>.<YYYYmmddHHMM>", named after the
// start of the current period in local time; a symbolic link at <base> points at the file being
// written. A new file starts when the period changes, or, within one period, when the next line
// would take the current file past the size limit; those extra files get ".1", ".2", ... after
// the period stamp, so every file of the writer matches "<base>.<12 digits>[.<digits>]". After
// each switch, older files matching that pattern are removed by age or by count.
//
// Owned by the logger (or a test); Write may be called from any thread and is serialised
// internally. The clock is injectable so tests can step through periods without waiting.

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

#include "service/logger/internal/mutex.h"
#include "service/logger/sink.h"

namespace service::logger {

// Error text when both retention limits are given.
inline constexpr const char* kErrBothRetentionLimits =
    "options MaxAge and RotationCount cannot be both set";

struct RotatingFileOptions {
  std::string base_path;                  // the link's path; files are base_path + ".<stamp>"
  std::chrono::minutes rotation_time{0};  // period length; 0 or less means one minute
  int64_t rotation_size = 0;              // bytes per file; 0 or less for no limit
  std::chrono::minutes max_age{0};        // remove files last written before now - max_age
  uint64_t rotation_count = 0;            // keep only the newest this many files
};

class RotatingFileWriter : public Sink {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Opens (or reopens after a restart) the file of the current period and points the link at
  // it. Fails when both retention limits are set or the file or link cannot be created. With
  // neither limit, files are kept for seven days. A null clock means the system clock.
  static common::Result<std::unique_ptr<RotatingFileWriter>> Open(RotatingFileOptions options,
                                                                  Clock clock = nullptr);
  ~RotatingFileWriter() override;

  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Sink. Thread-safe.
  void Write(std::string_view line) override;

  // The path of the file currently written.
  std::string CurrentPath() const;

 private:
  RotatingFileWriter(RotatingFileOptions options, Clock clock);

  // Switches to the file for `stamp` (generation `generation`), updates the link and applies
  // retention. False when the file cannot be opened; the previous file then stays in use.
  bool SwitchTo(std::string stamp, int generation) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  common::Status OpenCurrent() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Refreshes the period stamp when the clock has entered a new minute.
  void RefreshStamp(std::chrono::system_clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ApplyRetention(std::chrono::system_clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::string PathFor(const std::string& stamp, int generation) const;

  const RotatingFileOptions options_;
  const Clock clock_;

  mutable internal::Mutex mu_;
  int fd_ ABSL_GUARDED_BY(mu_) = -1;
  std::string stamp_ ABSL_GUARDED_BY(mu_);           // period of the open file
  int generation_ ABSL_GUARDED_BY(mu_) = 0;          // 0 for the period's first file
  int64_t size_ ABSL_GUARDED_BY(mu_) = 0;            // bytes in the open file
  int64_t checked_minute_ ABSL_GUARDED_BY(mu_) = 0;  // minute (since epoch) of the last check
  std::string minute_stamp_ ABSL_GUARDED_BY(mu_);    // period stamp computed for that minute
};

}  // namespace service::logger
