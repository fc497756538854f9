// PostgreSQL sessions run in the service's local time zone, whatever the server's own zone is:
// a time text without a zone then means the same wall time as on MySQL and SQLite. Its own
// binary, because it changes the process's zone before anything reads it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "service/sql/db.h"
#include "service/sql/value.h"

namespace service::sql {
namespace {

using namespace std::chrono_literals;

TEST(PostgresZoneTest, SessionsUseTheServicesZone) {
  const char* port = std::getenv("SVC_TEST_POSTGRES_PORT");
  if (port == nullptr || *port == '\0') GTEST_SKIP() << "SVC_TEST_POSTGRES_PORT not set";
  // Far from the server's zone (the test server runs in the machine's zone, UTC here), and
  // without daylight saving.
  setenv("TZ", "Asia/Kathmandu", 1);  // +05:45
  tzset();

  service::config::DBConfig config;
  config.DBType = "postgres";
  config.Postgres = {"127.0.0.1", std::atoi(port), "postgres", "", "postgres", "disable"};
  auto db = NewDB(config);
  ASSERT_TRUE(db.ok()) << db.error().Error();
  {
    auto conn = db->pool->Acquire(std::chrono::system_clock::now() + 10s);
    ASSERT_TRUE(conn.ok()) << conn.error().Error();
    auto zone = (*conn)->Query("SHOW TimeZone");
    ASSERT_TRUE(zone.ok()) << zone.error().Error();
    EXPECT_EQ((*zone)[0].Text(size_t{0}).value(), "Asia/Kathmandu");

    // A zone-less text cast to an instant is local wall time of the service.
    auto instant = (*conn)->Query("SELECT '2024-03-01 12:00:00'::timestamptz AS t");
    ASSERT_TRUE(instant.ok()) << instant.error().Error();
    auto want = ParseTimeText("2024-03-01 12:00:00");
    ASSERT_TRUE(want.ok());
    EXPECT_EQ((*instant)[0].Time(size_t{0}).value(), *want);
    EXPECT_EQ(*want, ParseTimeText("2024-03-01T06:15:00Z").value());
  }
  db->cleanup();
}

}  // namespace
}  // namespace service::sql
