#pragma once

// Pieces shared by the SQL stores of instructs, instruct logs and events: the generic record
// operations over service::storage::Storage and the time-bound conversion of their list queries.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/ids.h"
#include "common/json.h"
#include "common/result.h"

#include "service/storage/query_option.h"
#include "service/storage/storage.h"

namespace driver::model {

template <class T>
struct QueryResult {
  int64_t count = 0;
  std::vector<T> records;
};

// Reads "YYYY-MM-DD hh:mm:ss" as local time.
common::Result<service::storage::TimePoint> ParseLocalSeconds(std::string_view text);

// When the filter's "time" is an object, each text member becomes the time it names (in the
// form above); other members stay. Fails with the first unreadable text's parse error.
common::Status ConvertTimeBounds(common::json::Value& filter);

// When the option has no group-by, adds "id" to the projection (creating it), so that a query
// without projection reads ids only.
void ProjectIdWithoutGroup(service::storage::QueryOption& option);

namespace internal {

template <class T>
common::Status CreateRecord(const service::storage::Storage& storage, const common::Context& ctx,
                            std::string_view project, T* record, int empty_code,
                            const char* empty_text) {
  if (record == nullptr) {
    return common::NewResponse(400, empty_code, common::EmptyObject(), empty_text);
  }
  if (record->id.empty()) record->id = common::NewObjectId();
  SVC_ASSIGN_OR_RETURN(int64_t rows, storage.Save(ctx, project, *record));
  (void)rows;
  return common::OkStatus();
}

template <class T>
common::Result<T> GetRecord(const service::storage::Storage& storage, const common::Context& ctx,
                            std::string_view project, std::string_view id) {
  T record{};
  SVC_RETURN_IF_ERROR(storage.FindByID(ctx, project, id, &record));
  return record;
}

}  // namespace internal

}  // namespace driver::model
