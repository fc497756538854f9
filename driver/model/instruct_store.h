#pragma once

// InstructStore: the SQL store of instructs ("driver_instruct"). Built once by the injector over
// the shared storage, which must outlive it; stateless, called from many threads at once.

#include <string_view>

#include "common/context.h"
#include "common/result.h"

#include "service/storage/query_option.h"
#include "service/storage/storage.h"

#include "driver/entity/driver_instruct.h"
#include "driver/model/record_store.h"

namespace driver::model {

class InstructStore {
 public:
  explicit InstructStore(const service::storage::Storage& storage) : storage_(storage) {}

  // Inserts the record, giving it a new id when it has none. An absent record: 130040008.
  common::Status Create(const common::Context& ctx, std::string_view project,
                        entity::DriverInstruct* record) const;
  // The row with that id; an empty record when there is none.
  common::Result<entity::DriverInstruct> Get(const common::Context& ctx, std::string_view project,
                                             std::string_view id) const;
  // Writes the record's set fields, its own id included (an id in the record renames the row).
  common::Result<int64_t> Update(const common::Context& ctx, std::string_view project,
                                 std::string_view id, const entity::DriverInstruct& record) const;
  // Writes every column of the record, under the given id.
  common::Result<int64_t> Replace(const common::Context& ctx, std::string_view project,
                                  std::string_view id, entity::DriverInstruct record) const;
  common::Status Delete(const common::Context& ctx, std::string_view project,
                        std::string_view id) const;
  // Time bounds of "time" read as "YYYY-MM-DD hh:mm:ss" (else 130040009); without group-by the
  // projection always holds "id", so no projection means ids only.
  common::Result<QueryResult<entity::DriverInstruct>> Query(
      const common::Context& ctx, std::string_view project,
      service::storage::QueryOption option) const;

 private:
  const service::storage::Storage& storage_;
};

}  // namespace driver::model
