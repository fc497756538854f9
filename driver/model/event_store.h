#pragma once

// EventStore: the SQL store of driver events ("driver_event"). Built once by the injector over
// the shared storage, which must outlive it; stateless, called from many threads at once.

#include <string_view>

#include "common/context.h"
#include "common/result.h"

#include "service/storage/query_option.h"
#include "service/storage/storage.h"

#include "driver/entity/driver_event.h"
#include "driver/model/record_store.h"

namespace driver::model {

class EventStore {
 public:
  explicit EventStore(const service::storage::Storage& storage) : storage_(storage) {}

  // Inserts the event, giving it a new id when it has none. An absent record: 130020008.
  common::Status Create(const common::Context& ctx, std::string_view project,
                        entity::DriverEvent* record) const;
  common::Result<entity::DriverEvent> Get(const common::Context& ctx, std::string_view project,
                                          std::string_view id) const;
  // The record is written under the given id (its own id is replaced first).
  common::Result<int64_t> Update(const common::Context& ctx, std::string_view project,
                                 std::string_view id, entity::DriverEvent record) const;
  common::Result<int64_t> Replace(const common::Context& ctx, std::string_view project,
                                  std::string_view id, entity::DriverEvent record) const;
  common::Status Delete(const common::Context& ctx, std::string_view project,
                        std::string_view id) const;
  // Time bounds of "time" read as "YYYY-MM-DD hh:mm:ss" (else the plain error
  // "时间范围字段格式错误:..."); whole records are returned when there is no projection.
  common::Result<QueryResult<entity::DriverEvent>> Query(
      const common::Context& ctx, std::string_view project,
      service::storage::QueryOption option) const;

 private:
  const service::storage::Storage& storage_;
};

}  // namespace driver::model
