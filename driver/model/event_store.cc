/*
 * Stores driver events through the shared storage, which is the only state the store holds. Create
 * and Get use the generic record helpers. Update and Replace first stamp the given id into their
 * copy of the record. Query turns text bounds of "time" into times before reading.
 */
#include "driver/model/event_store.h"

namespace driver::model {

using entity::DriverEvent;

common::Status EventStore::Create(const common::Context& ctx, std::string_view project,
                                  DriverEvent* record) const {
  // A null record yields a 400 response with entity::kEventEmptyCode. A record without an id gets
  // a new object id, written into the caller's record before it is saved.
  return internal::CreateRecord(storage_, ctx, project, record, entity::kEventEmptyCode,
                                "数据为空");
}

common::Result<DriverEvent> EventStore::Get(const common::Context& ctx, std::string_view project,
                                            std::string_view id) const {
  return internal::GetRecord<DriverEvent>(storage_, ctx, project, id);
}

common::Result<int64_t> EventStore::Update(const common::Context& ctx, std::string_view project,
                                           std::string_view id, DriverEvent record) const {
  // The record arrives by value, so overwriting its id leaves the caller's copy alone and keeps
  // the stored row under the path id.
  record.id = std::string(id);
  return storage_.UpdateByID(ctx, project, id, record);
}

common::Result<int64_t> EventStore::Replace(const common::Context& ctx, std::string_view project,
                                            std::string_view id, DriverEvent record) const {
  record.id = std::string(id);
  return storage_.ReplaceByID(ctx, project, id, record);
}

common::Status EventStore::Delete(const common::Context& ctx, std::string_view project,
                                  std::string_view id) const {
  return storage_.DeleteByID<DriverEvent>(ctx, project, id);
}

common::Result<QueryResult<DriverEvent>> EventStore::Query(
    const common::Context& ctx, std::string_view project,
    service::storage::QueryOption option) const {
  // An unreadable bound fails the query with a plain error carrying the parse message, not with a
  // coded response as the instruct stores do.
  if (auto st = ConvertTimeBounds(option.Filter); !st.ok()) {
    return common::Errorf("时间范围字段格式错误:%s", st.error().Error());
  }
  // Unlike the instruct stores, "id" is never forced into the projection; only a null projection
  // is replaced by an empty object.
  if (option.Project.is_null()) option.Project = common::json::Value::object();
  QueryResult<DriverEvent> out;
  // FindFilter fills the records through the pointer and returns the count; an error returns
  // before `out` is used.
  SVC_ASSIGN_OR_RETURN(out.count, storage_.FindFilter(ctx, project, &out.records, option));
  return out;
}

}  // namespace driver::model
