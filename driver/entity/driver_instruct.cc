/*
 * Converts instructs between the API form and the stored row. ToEntity keeps only the ids of the
 * user, the table and the records, and stores command and tag as JSON text. FromEntity parses that
 * text back and rebuilds the id objects. JSON and time failures are wrapped by FieldError as 400
 * responses naming the field.
 */
#include "driver/entity/driver_instruct.h"

#include "common/timetext.h"

namespace driver::entity {

namespace {

common::Error FieldError(const common::Error& cause, std::string field, int code) {
  return common::WrapResponseWithField(cause, 400, std::move(field), code, common::EmptyObject(),
                                       "%s", cause.Error());
}

// The "id" text of an object member, or nullopt when it is absent or no text.
std::optional<std::string> IdOf(const common::json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("id");
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

common::Result<std::optional<std::string>> EncodeMember(const common::json::Value& v,
                                                        const char* field) {
  // A null member gives an absent column rather than the text "null".
  if (v.is_null()) return std::optional<std::string>();
  auto text = common::json::Marshal(v);
  if (!text.ok()) return FieldError(text.error(), field, kInstructFieldCode);
  return std::optional<std::string>(std::move(*text));
}

common::Result<common::json::Value> DecodeMember(const std::optional<std::string>& text,
                                                 const char* field) {
  // Absent text and empty text both read back as null, matching what EncodeMember writes for null.
  if (!text || text->empty()) return common::json::Value();
  auto v = common::json::Parse(*text);
  if (!v.ok()) return FieldError(v.error(), field, kInstructFieldCode);
  return std::move(*v);
}

}  // namespace

common::Result<DriverInstruct> ToEntity(const DriverInstructSchema& schema) {
  DriverInstruct out;
  if (!schema.id.empty()) out.id = schema.id;
  if (!schema.time.empty()) {
    auto t = common::FormatTimeFormat(schema.time);
    if (!t.ok()) return FieldError(t.error(), "time", kInstructFieldCode);
    out.time = *t;
  }
  // A user without a string id is dropped without error, unlike tableData.
  if (auto user = IdOf(schema.user)) out.user = *user;
  // An object table without a string id stores an empty text rather than nothing; a non-object
  // table leaves the column absent.
  if (schema.table.is_object()) out.table = IdOf(schema.table).value_or("");
  SVC_ASSIGN_OR_RETURN(out.command, EncodeMember(schema.command, "command"));
  SVC_ASSIGN_OR_RETURN(out.tag, EncodeMember(schema.tag, "tag"));
  // Every element must carry a string id. For example, [{"id":"a"},{"id":"b"}] is stored as
  // ["a","b"], while a single bad element or a non-array fails the whole call.
  if (!schema.table_data.is_null()) {
    common::json::Value ids = common::json::Value::array();
    if (schema.table_data.is_array()) {
      for (const auto& record : schema.table_data) {
        auto id = IdOf(record);
        if (!id) {
          return common::NewResponseWithField(400, "tableData", kInstructTableDataIdCode,
                                              common::EmptyObject(), "字段不存在或非字符串格式");
        }
        ids.push_back(*id);
      }
    } else {
      return common::NewResponseWithField(400, "tableData", kInstructTableDataIdCode,
                                          common::EmptyObject(), "字段不存在或非字符串格式");
    }
    out.table_data = common::json::Encode(ids);
  }
  return out;
}

common::Result<DriverInstructSchema> FromEntity(const DriverInstruct* instruct) {
  if (instruct == nullptr) {
    return common::NewResponse(400, kInstructFromEmptyCode, common::EmptyObject(), "数据为空");
  }
  DriverInstructSchema out;
  out.id = instruct->id;
  if (instruct->time) out.time = common::FormatRFC3339(*instruct->time);
  if (!instruct->user.empty()) out.user = {{"id", instruct->user}};
  // An empty stored table counts as absent, so the always-written table member stays null.
  if (instruct->table && !instruct->table->empty()) out.table = {{"id", *instruct->table}};
  SVC_ASSIGN_OR_RETURN(out.command, DecodeMember(instruct->command, "command"));
  SVC_ASSIGN_OR_RETURN(out.tag, DecodeMember(instruct->tag, "tag"));
  if (instruct->table_data && !instruct->table_data->empty()) {
    std::vector<std::string> ids;
    // The stored text must be a JSON array of strings; anything else fails with
    // kInstructFieldCode.
    auto st = common::json::Unmarshal(*instruct->table_data, ids);
    if (!st.ok()) return FieldError(st.error(), "tableData", kInstructFieldCode);
    out.table_data = common::json::Value::array();
    // Turns ["a","b"] back into [{"id":"a"},{"id":"b"}], the shape that ToEntity accepts.
    for (std::string& id : ids) out.table_data.push_back({{"id", std::move(id)}});
  }
  return out;
}

}  // namespace driver::entity
