/*
 * Stores two record kinds through the same storage: instruct logs and their relation records. Both
 * Create methods go through the generic record helper, each with its own code for a null record.
 * Log queries convert text time bounds and force "id" into the projection when there is no
 * group-by. Relation queries pass their option to storage untouched. The storage reference is the
 * only state, so calls need no order.
 */
#include "driver/model/instruct_log_store.h"

namespace driver::model {

using entity::DriverInstructLog;
using entity::DriverInstructRelation;

common::Status InstructLogStore::Create(const common::Context& ctx, std::string_view project,
                                        DriverInstructLog* record) const {
  // A null record yields a 400 response with kLogEmptyCode. A missing id is filled with a new
  // object id in the caller's record, so the caller learns the id it was stored under.
  return internal::CreateRecord(storage_, ctx, project, record, kLogEmptyCode, "数据为空");
}

common::Status InstructLogStore::CreateInstructLogRelation(const common::Context& ctx,
                                                           std::string_view project,
                                                           DriverInstructRelation* relation) const {
  // This follows the same path as Create but fails with kRelationEmptyCode and its own message
  // when the relation is null.
  return internal::CreateRecord(storage_, ctx, project, relation, kRelationEmptyCode,
                                "关系数据为空");
}

common::Result<DriverInstructLog> InstructLogStore::Get(const common::Context& ctx,
                                                        std::string_view project,
                                                        std::string_view id) const {
  // GetRecord starts from a value-initialized record and returns whatever FindByID fills in. Any
  // storage error is passed back unchanged.
  return internal::GetRecord<DriverInstructLog>(storage_, ctx, project, id);
}

common::Result<int64_t> InstructLogStore::Update(const common::Context& ctx,
                                                 std::string_view project, std::string_view id,
                                                 const DriverInstructLog& record) const {
  // Unlike Replace, the record's own id is not overwritten, so it is written exactly as the caller
  // built it.
  return storage_.UpdateByID(ctx, project, id, record);
}

common::Result<int64_t> InstructLogStore::Replace(const common::Context& ctx,
                                                  std::string_view project, std::string_view id,
                                                  DriverInstructLog record) const {
  // Only the by-value copy gets the path id, so the replaced row keeps its id whatever the
  // caller's record held.
  record.id = std::string(id);
  return storage_.ReplaceByID(ctx, project, id, record);
}

common::Status InstructLogStore::Delete(const common::Context& ctx, std::string_view project,
                                        std::string_view id) const {
  return storage_.DeleteByID<DriverInstructLog>(ctx, project, id);
}

common::Result<QueryResult<DriverInstructLog>> InstructLogStore::Query(
    const common::Context& ctx, std::string_view project,
    service::storage::QueryOption option) const {
  if (auto st = ConvertTimeBounds(option.Filter); !st.ok()) {
    // A bad bound becomes a 400 response with kLogTimeFilterCode, whose message is the parse
    // error's text.
    return common::WrapResponseWithField(st.error(), 400, "", kLogTimeFilterCode,
                                         common::EmptyObject(), "%s", st.error().Error());
  }
  // With no group-by, "id" is added to the projection. For example, a null projection becomes
  // {"id":1}, and {"name":1} becomes {"name":1,"id":1}.
  ProjectIdWithoutGroup(option);
  QueryResult<DriverInstructLog> out;
  SVC_ASSIGN_OR_RETURN(out.count, storage_.FindFilter(ctx, project, &out.records, option));
  return out;
}

common::Result<QueryResult<DriverInstructRelation>> InstructLogStore::QueryRelations(
    const common::Context& ctx, std::string_view project,
    const service::storage::QueryOption& option) const {
  QueryResult<DriverInstructRelation> out;
  // There is no time conversion or projection change here. The option reaches FindFilter as the
  // caller gave it.
  SVC_ASSIGN_OR_RETURN(out.count, storage_.FindFilter(ctx, project, &out.records, option));
  return out;
}

}  // namespace driver::model
