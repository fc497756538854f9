/*
 * Writes log lines into files named "<base>.<stamp>" or "<base>.<stamp>.<generation>" and keeps a
 * symbolic link at the base path aimed at the file in use. Write runs under mu_. RefreshStamp
 * recomputes the local period stamp at most once per clock minute, and a changed stamp, or a line
 * that would pass the size limit, leads to SwitchTo before the line is appended to fd_. SwitchTo
 * reopens through OpenCurrent and, once a file is open, calls ApplyRetention. That scans the
 * directory for names ParseRotatedName accepts and deletes old ones other than the current file.
 * Open checks the options and resumes the period's newest generation after a restart.
 */
#include "service/logger/rotating_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace service::logger {

namespace {

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

constexpr std::chrono::minutes kDefaultMaxAge{7 * 24 * 60};
constexpr size_t kStampLength = 12;  // YYYYmmddHHMM

// Floor division. Plain "/" truncates toward zero, so a nonzero remainder with mixed signs takes
// one off: FloorDiv(-7, 3) = -2 - 1 = -3. This keeps wall times before the epoch on period starts.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The period stamp for `now`: local wall time truncated to a multiple of the period. Truncating
// the wall time rather than the epoch keeps daily or hourly periods on local boundaries in
// zones whose offset is not a whole number of periods.
std::string PeriodStamp(SysClock::time_point now, std::chrono::minutes period) {
  std::time_t t = SysClock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // timegm reads the local broken-down time as if it were UTC, giving the wall clock as plain
  // seconds, and gmtime_r below turns the truncated value back into wall fields. For a 60-minute
  // period at offset +05:30, local 10:47 truncates to 10:00 local, where truncating the epoch
  // would give 10:30.
  int64_t wall = timegm(&local);
  // A zero or negative rotation_time is clamped to one minute.
  int64_t step = std::max<int64_t>(period.count(), 1) * 60;
  std::time_t start = static_cast<std::time_t>(FloorDiv(wall, step) * step);
  std::tm period_start{};
  gmtime_r(&start, &period_start);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y%m%d%H%M", &period_start);
  return std::string(buf, n);
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A file of the writer: "<name>.<stamp>" or "<name>.<stamp>.<generation>".
struct RotatedFile {
  std::string stamp;
  int generation = 0;
  fs::path path;

  bool operator<(const RotatedFile& o) const {
    return std::tie(stamp, generation) < std::tie(o.stamp, o.generation);
  }
};

// Accepts base_name, then ".", then 12 digits, optionally followed by "." and one to six digits. A
// ".3" suffix gives generation 3, and no suffix gives 0. The six-digit cap keeps the generation
// within int, and a lone trailing "." is rejected. Only stamp and generation are filled; the
// caller sets path.
bool ParseRotatedName(std::string_view file_name, std::string_view base_name, RotatedFile* out) {
  if (file_name.size() < base_name.size() + 1 + kStampLength) return false;
  if (file_name.substr(0, base_name.size()) != base_name) return false;
  std::string_view rest = file_name.substr(base_name.size());
  if (rest[0] != '.') return false;
  std::string_view stamp = rest.substr(1, kStampLength);
  if (!AllDigits(stamp)) return false;
  rest = rest.substr(1 + kStampLength);
  int generation = 0;
  if (!rest.empty()) {
    std::string_view gen = rest.substr(1);
    if (rest[0] != '.' || !AllDigits(gen) || gen.size() > 6) return false;
    for (char c : gen) generation = generation * 10 + (c - '0');
  }
  out->stamp = std::string(stamp);
  out->generation = generation;
  return true;
}

// Lists the writer's files in the base path's directory ("." when the path has none), in directory
// order, skipping entries that are not regular files. A directory error ends the scan, keeping
// what was found so far.
std::vector<RotatedFile> ListRotated(const fs::path& base) {
  std::vector<RotatedFile> files;
  fs::path dir = base.parent_path().empty() ? fs::path(".") : base.parent_path();
  std::string base_name = base.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    RotatedFile f;
    if (!ParseRotatedName(it->path().filename().string(), base_name, &f)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    f.path = it->path();
    files.push_back(std::move(f));
  }
  return files;
}

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

common::Result<std::unique_ptr<RotatingFileWriter>> RotatingFileWriter::Open(
    RotatingFileOptions options, Clock clock) {
  // The two limits exclude each other; with neither set, files are kept for kDefaultMaxAge.
  if (options.max_age.count() > 0 && options.rotation_count > 0) {
    return common::PlainError(kErrBothRetentionLimits);
  }
  if (options.max_age.count() <= 0 && options.rotation_count == 0) {
    options.max_age = kDefaultMaxAge;
  }
  if (options.base_path.empty()) return common::PlainError("log file path is empty");
  if (!clock) clock = [] { return SysClock::now(); };

  fs::path base(options.base_path);
  std::error_code ec;
  if (!base.parent_path().empty()) {
    fs::create_directories(base.parent_path(), ec);
    if (ec) {
      return common::Errorf("create log folder %s: %s", base.parent_path().string(), ec.message());
    }
  }
  // symlink_status does not follow a link, so an existing link at base passes and is later
  // replaced, while a real folder there is refused.
  if (fs::is_directory(fs::symlink_status(base, ec))) {
    return common::Errorf("log file path %s is a folder", options.base_path);
  }

  std::unique_ptr<RotatingFileWriter> writer(
      new RotatingFileWriter(std::move(options), std::move(clock)));
  // The writer is not shared yet, but the private helpers require mu_ to be held.
  internal::MutexLock lock(&writer->mu_);
  SysClock::time_point now = writer->clock_();
  writer->RefreshStamp(now);
  // Starting with stamp_ equal to the computed stamp keeps the first Write from switching files.
  writer->stamp_ = writer->minute_stamp_;
  // After a restart within the same period, continue in the period's newest file.
  for (const RotatedFile& f : ListRotated(base)) {
    if (f.stamp == writer->stamp_)
      writer->generation_ = std::max(writer->generation_, f.generation);
  }
  SVC_RETURN_IF_ERROR(writer->OpenCurrent());
  writer->ApplyRetention(now);
  return writer;
}

RotatingFileWriter::RotatingFileWriter(RotatingFileOptions options, Clock clock)
    : options_(std::move(options)), clock_(std::move(clock)) {}

RotatingFileWriter::~RotatingFileWriter() {
  internal::MutexLock lock(&mu_);
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFileWriter::PathFor(const std::string& stamp, int generation) const {
  std::string path = options_.base_path + "." + stamp;
  if (generation > 0) path += "." + std::to_string(generation);
  return path;
}

std::string RotatingFileWriter::CurrentPath() const {
  internal::MutexLock lock(&mu_);
  return PathFor(stamp_, generation_);
}

void RotatingFileWriter::RefreshStamp(SysClock::time_point now) {
  int64_t minute = std::chrono::floor<std::chrono::minutes>(now.time_since_epoch()).count();
  // The cached stamp is reused while the epoch minute is unchanged. An empty minute_stamp_ forces
  // a computation on the first call.
  if (!minute_stamp_.empty() && minute == checked_minute_) return;
  checked_minute_ = minute;
  minute_stamp_ = PeriodStamp(now, options_.rotation_time);
}

common::Status RotatingFileWriter::OpenCurrent() {
  std::string path = PathFor(stamp_, generation_);
  // O_APPEND continues an existing file at its end, and fstat gives its size, so the size limit
  // counts earlier content. A failed fstat counts the file as empty.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return common::Errorf("open log file %s: %s", path, ErrnoText(errno));
  struct stat st {};
  size_ = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  // The old descriptor is closed only after the new one opened, so a failed open leaves fd_
  // unchanged.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;

  // Replace the link in one step so readers never find it missing.
  fs::path link(options_.base_path);
  fs::path tmp = link;
  tmp += ".link-tmp";
  std::error_code ec;
  // Removes a leftover temporary link, because create_symlink fails when the name exists. The
  // target is a bare file name, so it resolves in the link's own folder, and rename replaces the
  // old link in one step.
  fs::remove(tmp, ec);
  fs::create_symlink(fs::path(path).filename(), tmp, ec);
  if (!ec) fs::rename(tmp, link, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return common::Errorf("link %s to %s: %s", options_.base_path, path, ec.message());
  }
  return common::OkStatus();
}

bool RotatingFileWriter::SwitchTo(std::string stamp, int generation) {
  std::string old_stamp = std::exchange(stamp_, std::move(stamp));
  int old_generation = std::exchange(generation_, generation);
  // Generation 0 marks a period change. Files already present for that period, left by a restart
  // or a clock stepping back, make the writer continue at their highest generation.
  if (generation == 0) {
    for (const RotatedFile& f : ListRotated(options_.base_path)) {
      if (f.stamp == stamp_) generation_ = std::max(generation_, f.generation);
    }
  }
  int old_fd = fd_;
  common::Status opened = OpenCurrent();
  // Only a failed open is undone; when just the link failed, fd_ differs and the new file stays in
  // use. After an undo, Write still sees the stamp difference or the size overrun and retries on
  // the next line.
  if (!opened.ok() && fd_ == old_fd) {
    // Keep writing where we were; the switch is retried with the next line.
    stamp_ = std::move(old_stamp);
    generation_ = old_generation;
    return false;
  }
  ApplyRetention(clock_());
  return true;
}

void RotatingFileWriter::Write(std::string_view line) {
  internal::MutexLock lock(&mu_);
  RefreshStamp(clock_());
  if (minute_stamp_ != stamp_) {
    SwitchTo(minute_stamp_, 0);
  } else if (options_.rotation_size > 0 && size_ > 0 &&
             size_ + static_cast<int64_t>(line.size()) > options_.rotation_size) {
    SwitchTo(stamp_, generation_ + 1);
  }
  if (fd_ < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  // Loops over partial writes and retries EINTR; any other error drops the rest of the line, and
  // only the bytes written are counted.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(line.size() - left);
}

void RotatingFileWriter::ApplyRetention(SysClock::time_point now) {
  std::vector<RotatedFile> files = ListRotated(options_.base_path);
  std::string current = fs::path(PathFor(stamp_, generation_)).filename().string();
  std::erase_if(files, [&](const RotatedFile& f) { return f.path.filename() == current; });
  std::error_code ec;
  if (options_.max_age.count() > 0) {
    SysClock::time_point cutoff = now - options_.max_age;
    std::erase_if(files, [&](const RotatedFile& f) {
      std::error_code time_ec;
      auto written = fs::last_write_time(f.path, time_ec);
      // Files whose time cannot be read, or that were written at or after the cutoff, are kept. A
      // failed remove is ignored but still drops the entry from the count pass.
      if (time_ec || std::chrono::file_clock::to_sys(written) >= cutoff) return false;
      fs::remove(f.path, ec);
      return true;
    });
  }
  if (options_.rotation_count > 0) {
    // The current file counts as one of the kept files.
    std::sort(files.begin(), files.end(),
              [](const RotatedFile& a, const RotatedFile& b) { return b < a; });
    // Keeps rotation_count - 1 files besides the current one. With rotation_count 3 and five
    // others, indices 2 to 4 are removed; with 1, every other file goes. rotation_count is above 0
    // here, so the subtraction cannot wrap.
    for (size_t i = static_cast<size_t>(options_.rotation_count - 1); i < files.size(); ++i) {
      fs::remove(files[i].path, ec);
    }
  }
}

}  // namespace service::logger
