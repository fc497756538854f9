#pragma once

// Small value makers shared by tests: a local wall time as a time point, and a record decoded
// from JSON text (a decoding failure fails the test).

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string_view>

#include "common/json.h"

namespace testsupport {

// The instant of a wall time in the process's local zone.
inline std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h = 0, int mi = 0,
                                                       int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

template <class T>
T Decoded(std::string_view json) {
  T out{};
  auto st = common::json::Unmarshal(json, out);
  EXPECT_TRUE(st.ok()) << json << ": " << st.error().Error();
  return out;
}

}  // namespace testsupport
