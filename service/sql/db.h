#pragma once

// NewDB: opens the configured SQL database (section Database) as a connection pool. Built once
// at start-up by the injector, which keeps the pool for the process's life and calls the
// cleanup last among the database's users.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/result.h"

#include "service/config/config.h"
#include "service/sql/connection.h"
#include "service/sql/pool.h"

namespace service::sql {

// Error text for a DBType other than the three accepted ones.
inline constexpr const char* kUnknownDbText = "unknown db";

struct DB {
  std::shared_ptr<Pool> pool;
  // Closes the pool; a failure is logged at error level. Safe to call more than once.
  std::function<void()> cleanup;
};

// Settings that the configuration does not carry; the defaults are the service's.
struct DBOptions {
  std::chrono::seconds connect_timeout{10};  // an unreachable server fails start-up after this
  std::chrono::seconds ping_timeout{30};     // the whole start-up ping, connection included
  std::chrono::milliseconds slow_threshold{200};
  std::chrono::milliseconds sqlite_busy_timeout{5000};
  // Statement log lines go here instead of the service logger when set.
  std::function<void(service::logger::Level, const std::string&)> log_sink;
};

common::Result<DB> NewDB(const service::config::DBConfig& config, const DBOptions& options = {});

// The libpq connection string for the Postgres section: host, port, user, dbname, password and
// sslmode (each only when set), every value quoted so spaces, quotes and backslashes stay part
// of it, plus the connect timeout.
std::string PostgresConnInfo(const service::config::PostgresConfig& config,
                             std::chrono::seconds connect_timeout);

// The MySQL Parameters text ("charset=utf8mb4&parseTime=True&loc=Local") as key/value pairs,
// percent-decoded.
std::map<std::string, std::string> ParseMySQLParameters(std::string_view parameters);

}  // namespace service::sql
