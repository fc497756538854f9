#pragma once

// CustomCron: the scheduler as the driver-instance reload uses it, with two additions to the
// expression form: "L" as the day of month (the last day of the month) and a seventh field that
// limits the years. Both are applied by a wrapper around the job, which reads the date from the
// scheduler's clock in local time when the job is due.
//
// Borrows the Scheduler, which must outlive it; the wrappers it adds hold their own copies of
// what they need, so they stay valid after this object is gone. Safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

#include "service/cron/scheduler.h"

namespace service::cron {

// The years a job may run in, read from the seventh field.
struct YearFilter {
  enum class Kind { kNone, kRange, kList };
  Kind kind = Kind::kNone;
  std::vector<int> years;  // the values read, in the order written

  // True when a job may run in `year`. A range filters only when it yielded exactly two
  // values; an empty list filters nothing.
  bool Allows(int year) const;
};

// What AddFuncExt makes of an expression before the scheduler sees it.
struct ExtendedExpression {
  std::string expression;  // handed to the scheduler
  bool last_day_only = false;
  YearFilter years;
};

// Splits at every single space (two spaces in a row make an empty field). Only an expression of
// exactly seven fields is rewritten: an "L" in the fourth field becomes "*" plus the last-day
// flag, the seventh field becomes the year filter, and the first six fields are joined again.
// Any other expression is handed on unchanged, so the scheduler judges it.
ExtendedExpression SplitExtendedExpression(std::string_view expression);

class CustomCron {
 public:
  explicit CustomCron(Scheduler& cron) : cron_(cron) {}

  // Adds `job` on `expression` in the extended form. Fails when the scheduler rejects the
  // expression that remains.
  common::Result<EntryID> AddFuncExt(std::string_view expression, Job job);
  // Removes a job; ids without a job are ignored.
  void Remove(EntryID id) { cron_.Remove(id); }

  Scheduler& Cron() { return cron_; }

 private:
  Scheduler& cron_;
};

}  // namespace service::cron
