#pragma once

// InstructLogStore: the SQL store of instruct logs ("driver_instruct_log") and of the relations
// between instructs and serial numbers ("driver_instruct_relations"). Built once by the injector
// over the shared storage, which must outlive it; stateless, called from many threads at once.

#include <string_view>

#include "common/context.h"
#include "common/result.h"

#include "service/storage/query_option.h"
#include "service/storage/storage.h"

#include "driver/entity/driver_instruct_log.h"
#include "driver/model/record_store.h"

namespace driver::model {

inline constexpr int kLogEmptyCode = 130050008;
inline constexpr int kLogTimeFilterCode = 130050009;
inline constexpr int kRelationEmptyCode = 130050010;

class InstructLogStore {
 public:
  explicit InstructLogStore(const service::storage::Storage& storage) : storage_(storage) {}

  // Inserts the line, giving it a new id when it has none. An absent record: 130050008.
  common::Status Create(const common::Context& ctx, std::string_view project,
                        entity::DriverInstructLog* record) const;
  // Inserts the relation, giving it a new id when it has none. An absent one: 130050010.
  common::Status CreateInstructLogRelation(const common::Context& ctx, std::string_view project,
                                           entity::DriverInstructRelation* relation) const;
  common::Result<entity::DriverInstructLog> Get(const common::Context& ctx,
                                                std::string_view project,
                                                std::string_view id) const;
  // Writes the record's set fields, its own id included.
  common::Result<int64_t> Update(const common::Context& ctx, std::string_view project,
                                 std::string_view id,
                                 const entity::DriverInstructLog& record) const;
  common::Result<int64_t> Replace(const common::Context& ctx, std::string_view project,
                                  std::string_view id, entity::DriverInstructLog record) const;
  common::Status Delete(const common::Context& ctx, std::string_view project,
                        std::string_view id) const;
  // As InstructStore::Query, with 130050009 for an unreadable time bound.
  common::Result<QueryResult<entity::DriverInstructLog>> Query(
      const common::Context& ctx, std::string_view project,
      service::storage::QueryOption option) const;
  common::Result<QueryResult<entity::DriverInstructRelation>> QueryRelations(
      const common::Context& ctx, std::string_view project,
      const service::storage::QueryOption& option) const;

 private:
  const service::storage::Storage& storage_;
};

}  // namespace driver::model
