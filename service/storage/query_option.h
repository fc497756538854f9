#pragma once

// QueryOption: the list-query record that the REST API receives in "query" and the platform's
// services accept: a document-style filter, projection, sort, paging, grouping with date buckets,
// aggregations and count flags. Filter, sort, projection and grouping stay generic JSON; the
// translation (query_builder.h) reads whatever shape arrives and never trusts it.
//
// Inside a filter, times that the dynamic time conversion produced are held as TimeValue()s, a
// JSON value that no parsed text can produce.

#include <chrono>
#include <cstdint>
#include <optional>
#include <tuple>

#include "common/json.h"

namespace service::storage {

using TimePoint = std::chrono::system_clock::time_point;

struct QueryOption {
  std::optional<int64_t> Limit;
  std::optional<int64_t> Skip;
  common::json::Value Sort;         // field name -> 1 (ascending) or -1 (descending)
  common::json::Value Filter;       // conditions
  bool WithCount = false;           // also count every matching row
  common::json::Value Project;      // field names to return
  common::json::Value GroupBy;      // group name -> column or date bucket
  common::json::Value GroupFields;  // output name -> aggregation
  bool WithoutBody = false;         // count only
  bool WithTags = false;            // carried for the platform's services
  common::json::Value Distinct;     // carried for the platform's services

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("limit", &QueryOption::Limit, common::json::kOmitEmpty),
      common::json::Field("skip", &QueryOption::Skip, common::json::kOmitEmpty),
      common::json::Field("sort", &QueryOption::Sort, common::json::kOmitEmpty),
      common::json::Field("filter", &QueryOption::Filter, common::json::kOmitEmpty),
      common::json::Field("withCount", &QueryOption::WithCount, common::json::kOmitEmpty),
      common::json::Field("project", &QueryOption::Project, common::json::kOmitEmpty),
      common::json::Field("groupBy", &QueryOption::GroupBy, common::json::kOmitEmpty),
      common::json::Field("groupFields", &QueryOption::GroupFields, common::json::kOmitEmpty),
      common::json::Field("withoutBody", &QueryOption::WithoutBody, common::json::kOmitEmpty),
      common::json::Field("withTags", &QueryOption::WithTags, common::json::kOmitEmpty),
      common::json::Field("distinct", &QueryOption::Distinct, common::json::kOmitEmpty));
};

// A time inside a filter (a binary JSON value of its own subtype holding nanoseconds).
common::json::Value TimeValue(TimePoint t);
// The time of a TimeValue(); nullopt for any other value.
std::optional<TimePoint> AsTime(const common::json::Value& v);

}  // namespace service::storage
