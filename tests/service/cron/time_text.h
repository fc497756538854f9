#pragma once

// Time texts for the cron tests: instants written with their offset, so expectations do not go
// through the local-time code under test.

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "service/cron/clock.h"

namespace service::cron {

// Reads "2024-01-15T10:00:00+01:00" (optionally with a fraction ".5") into an instant.
inline TimePoint At(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, oh = 0, om = 0;
  char sign = '+';
  double frac = 0;
  std::string main = text;
  size_t dot = text.find('.');
  if (dot != std::string::npos) {
    size_t end = text.find_first_of("+-", dot);
    frac = std::stod("0" + text.substr(dot, end - dot));
    main = text.substr(0, dot) + text.substr(end);
  }
  EXPECT_EQ(std::sscanf(main.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &s, &sign,
                        &oh, &om),
            9)
      << text;
  auto day = std::chrono::sys_days(std::chrono::year(y) / mo / d);
  auto offset = std::chrono::hours(oh) + std::chrono::minutes(om);
  TimePoint t = day + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
  t += std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(frac));
  return sign == '-' ? t + offset : t - offset;
}

// "2024-01-15T09:00:00Z", or "none".
inline std::string Utc(std::optional<TimePoint> t) {
  if (!t) return "none";
  time_t tt = std::chrono::system_clock::to_time_t(*t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The local date and time, "2024-01-15 10:00:00".
inline std::string Local(TimePoint t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace service::cron
