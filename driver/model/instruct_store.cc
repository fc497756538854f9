/*
 * Stores instructs through the shared storage, which is its only state. Create and Get use the
 * generic record helpers. Replace stamps the path id into its copy, while Update writes the record
 * as given. Query converts text bounds of "time" into times, and when there is no group-by it adds
 * "id" to the projection before reading.
 */
#include "driver/model/instruct_store.h"

namespace driver::model {

using entity::DriverInstruct;

common::Status InstructStore::Create(const common::Context& ctx, std::string_view project,
                                     DriverInstruct* record) const {
  // A null record yields a 400 response with entity::kInstructEmptyCode. Otherwise an empty id is
  // replaced by a new object id in the caller's record before it is saved.
  return internal::CreateRecord(storage_, ctx, project, record, entity::kInstructEmptyCode,
                                "数据为空");
}

common::Result<DriverInstruct> InstructStore::Get(const common::Context& ctx,
                                                  std::string_view project,
                                                  std::string_view id) const {
  return internal::GetRecord<DriverInstruct>(storage_, ctx, project, id);
}

common::Result<int64_t> InstructStore::Update(const common::Context& ctx, std::string_view project,
                                              std::string_view id,
                                              const DriverInstruct& record) const {
  // The record's id is not reset to the path id, so whatever id it carries is written along with
  // its other fields.
  return storage_.UpdateByID(ctx, project, id, record);
}

common::Result<int64_t> InstructStore::Replace(const common::Context& ctx, std::string_view project,
                                               std::string_view id, DriverInstruct record) const {
  // The copy taken by value gets the path id, so the replaced row keeps its id and the caller's
  // record is left unchanged.
  record.id = std::string(id);
  return storage_.ReplaceByID(ctx, project, id, record);
}

common::Status InstructStore::Delete(const common::Context& ctx, std::string_view project,
                                     std::string_view id) const {
  return storage_.DeleteByID<DriverInstruct>(ctx, project, id);
}

common::Result<QueryResult<DriverInstruct>> InstructStore::Query(
    const common::Context& ctx, std::string_view project,
    service::storage::QueryOption option) const {
  if (auto st = ConvertTimeBounds(option.Filter); !st.ok()) {
    // The first unreadable bound aborts the query with a 400 response coded
    // entity::kInstructTimeFilterCode and carrying the parse message.
    return common::WrapResponseWithField(st.error(), 400, "", entity::kInstructTimeFilterCode,
                                         common::EmptyObject(), "%s", st.error().Error());
  }
  // Without group-by, "id" always lands in the projection; a group-by option is left as it is.
  ProjectIdWithoutGroup(option);
  QueryResult<DriverInstruct> out;
  SVC_ASSIGN_OR_RETURN(out.count, storage_.FindFilter(ctx, project, &out.records, option));
  return out;
}

}  // namespace driver::model
