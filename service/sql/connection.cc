/*
 * Runs SQL on one connection and logs each statement. Exec and Query bind the parameters through
 * the dialect in Build, then pass the statement to DoExec or DoQuery. Control sends its text
 * unbound through DoControl. All three time the call and hand the text, parameter count, duration
 * and any error to the shared StatementLogger. Begin, Commit and Rollback check InTransaction
 * before sending their control text.
 */
#include "service/sql/connection.h"

namespace service::sql {

namespace {

using Clock = std::chrono::steady_clock;
using service::logger::Level;

// Gives fractional milliseconds for "%.3f", so 1,250,000 ns prints as 1.250.
double Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

StatementLogger::StatementLogger(StatementLogOptions options) : options_(std::move(options)) {
  // A level of 0 or below becomes 3, which logs errors and slow statements.
  if (options_.level <= 0) options_.level = 3;
}

// A sink, when set, receives every line instead of the global logger.
void StatementLogger::Write(Level level, const std::string& line) const {
  if (options_.sink) {
    options_.sink(level, line);
    return;
  }
  switch (level) {
    case Level::kError:
      service::logger::Errorf("%s", line);
      break;
    case Level::kWarn:
      service::logger::Warnf("%s", line);
      break;
    default:
      service::logger::Infof("%s", line);
      break;
  }
}

void StatementLogger::Log(std::string_view sql, size_t param_count,
                          std::chrono::nanoseconds elapsed, const common::Error* error) const {
  // Errors are logged at level 2 and up, slow statements at 3 and up, and every statement at 4 and
  // up; debug logs all of them. A failed statement is never also reported as slow. A slow
  // statement logs only the warning, even at level 4. The test is >=, so with a 200 ms threshold a
  // 200 ms statement counts as slow.
  const int level = options_.level;
  if (error != nullptr) {
    if (level >= 2 || options_.debug) {
      Write(Level::kError, common::Sprintf("sql: %s [%.3fms] [params:%d] %s", error->Error(),
                                           Millis(elapsed), param_count, sql));
    }
    return;
  }
  if (elapsed >= options_.slow_threshold && (level >= 3 || options_.debug)) {
    Write(Level::kWarn,
          common::Sprintf("sql: slow statement >= %dms [%.3fms] [params:%d] %s",
                          options_.slow_threshold.count(), Millis(elapsed), param_count, sql));
    return;
  }
  if (level >= 4 || options_.debug) {
    Write(Level::kInfo,
          common::Sprintf("sql: [%.3fms] [params:%d] %s", Millis(elapsed), param_count, sql));
  }
}

Connection::Connection(const Dialect& dialect, StatementLoggerPtr logger)
    : dialect_(dialect), logger_(std::move(logger)) {}

common::Result<Statement> Connection::Build(std::string_view sql,
                                            const std::vector<Value>& params) const {
  // C client libraries read statements as NUL-terminated texts: a NUL would silently cut the
  // statement short.
  if (sql.find('\0') != std::string_view::npos) {
    return common::Errorf("sql: statement text contains a NUL character");
  }
  return dialect_.Bind(sql, params);
}

common::Result<ExecResult> Connection::Exec(std::string_view sql,
                                            const std::vector<Value>& params) {
  auto start = Clock::now();
  // The macro's early return lands in result, so build failures are timed and logged too. The
  // elapsed time includes binding.
  common::Result<ExecResult> result = [&]() -> common::Result<ExecResult> {
    SVC_ASSIGN_OR_RETURN(Statement st, Build(sql, params));
    return DoExec(st);
  }();
  // The logged text is the SQL before binding, with only the number of parameters.
  if (logger_)
    logger_->Log(sql, params.size(), Clock::now() - start, result.ok() ? nullptr : &result.error());
  return result;
}

common::Result<Rows> Connection::Query(std::string_view sql, const std::vector<Value>& params) {
  auto start = Clock::now();
  common::Result<Rows> result = [&]() -> common::Result<Rows> {
    SVC_ASSIGN_OR_RETURN(Statement st, Build(sql, params));
    return DoQuery(st);
  }();
  if (logger_)
    logger_->Log(sql, params.size(), Clock::now() - start, result.ok() ? nullptr : &result.error());
  return result;
}

common::Status Connection::Control(std::string_view sql) {
  auto start = Clock::now();
  // Control texts are not bound, so the logger is given 0 parameters.
  common::Status status = DoControl(sql);
  if (logger_) logger_->Log(sql, 0, Clock::now() - start, status.ok() ? nullptr : &status.error());
  return status;
}

common::Status Connection::Begin() {
  // A nested begin is refused before anything is sent to the server.
  if (InTransaction()) return common::Errorf("sql: a transaction is already open");
  return Control(BeginText());
}

common::Status Connection::Commit() {
  if (!InTransaction()) return common::Errorf("sql: no transaction is open");
  return Control("COMMIT");
}

common::Status Connection::Rollback() {
  if (!InTransaction()) return common::Errorf("sql: no transaction is open");
  return Control("ROLLBACK");
}

}  // namespace service::sql
