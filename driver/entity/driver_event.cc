/*
 * Converts driver events between the API form and the stored row. ToEntity reduces the linked
 * table and record to their ids and parses the time. It also turns the JSON payload into text plus
 * a kind tag. FromEntity reverses this, using the tag to choose the reader that rebuilds the JSON
 * value. Reader failures are wrapped by DataError as a 400 response on the tableData field.
 */
#include "driver/entity/driver_event.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/timetext.h"

namespace driver::entity {

namespace {

common::Error DataError(const common::Error& cause) {
  return common::WrapResponseWithField(cause, 400, "tableData", kEventFieldCode,
                                       common::EmptyObject(), "%s", cause.Error());
}

// Accepts only a whole decimal int64 with no spaces and no leading plus; "12a" and "" fail because
// the parse end must reach the end of the text.
common::Result<common::json::Value> ReadInt(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return common::Errorf("strconv.ParseInt: parsing \"%s\": invalid syntax", text);
  }
  return common::json::Value(v);
}

common::Result<common::json::Value> ReadBool(const std::string& text) {
  // Only these exact spellings are accepted; "yes" and "TRUE " fail.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return common::json::Value(true);
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return common::json::Value(false);
  }
  return common::Errorf("strconv.ParseBool: parsing \"%s\": invalid syntax", text);
}

common::Result<double> ReadDouble(const std::string& text) {
  // strtod would skip leading whitespace, so it is rejected here to make " 1" fail the same way "1
  // " does.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) {
    return common::Errorf("strconv.ParseFloat: parsing \"%s\": invalid syntax", text);
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Fails on trailing text, on any result flagged ERANGE, and on literals such as "inf" or "nan",
  // which parse to non-finite values.
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) {
    return common::Errorf("strconv.ParseFloat: parsing \"%s\": invalid syntax", text);
  }
  return v;
}

common::Result<common::json::Value> ReadFloat32(const std::string& text) {
  SVC_ASSIGN_OR_RETURN(double wide, ReadDouble(text));
  // Checked before narrowing: a double beyond the float range has no float value.
  if (std::fabs(wide) > static_cast<double>(std::numeric_limits<float>::max())) {
    return common::Errorf("strconv.ParseFloat: parsing \"%s\": value out of range", text);
  }
  float narrow = static_cast<float>(wide);
  // Written as the shortest text of the 32-bit value, so 0.1 stays 0.1.
  char buf[32];
  // The shortest text that reads back as the same float: 0.1f becomes "0.1", which parses as the
  // double 0.1 rather than 0.10000000149011612.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), narrow);
  (void)ec;
  return common::json::Value(std::strtod(std::string(buf, end).c_str(), nullptr));
}

}  // namespace

common::Result<DriverEvent> ToEntity(const DriverEventSchema& schema) {
  DriverEvent out;
  if (!schema.id.empty()) out.id = schema.id;
  out.event = schema.event;
  if (!schema.time.empty()) {
    auto t = common::FormatTimeFormat(schema.time);
    if (!t.ok()) {
      return common::WrapResponseWithField(t.error(), 400, "time", kEventFieldCode,
                                           common::EmptyObject(), "%s", t.error().Error());
    }
    out.time = *t;
  }
  // A non-null tableData must be an object with a string "id"; an array, a number, or an object
  // without an id fails with kEventTableDataIdCode.
  if (!schema.table_data.is_null()) {
    auto it =
        schema.table_data.is_object() ? schema.table_data.find("id") : schema.table_data.end();
    if (it == schema.table_data.end() || !it->is_string()) {
      return common::NewResponseWithField(400, "tableData", kEventTableDataIdCode,
                                          common::EmptyObject(), "参数中id不存在或非字符串格式");
    }
    out.table_data = it->get<std::string>();
  }
  // Unlike tableData, table never fails: a non-object, or a missing, non-string or empty id,
  // leaves the table column empty.
  if (schema.table.is_object()) {
    auto it = schema.table.find("id");
    if (it != schema.table.end() && it->is_string() && !it->get<std::string>().empty()) {
      out.table = it->get<std::string>();
    }
  }

  std::string data;
  std::string kind;
  const common::json::Value& d = schema.data;
  if (d.is_string()) {
    data = d.get<std::string>();
    kind = "string";
  } else if (d.is_array() || d.is_object()) {
    auto text = common::json::Marshal(d);
    if (!text.ok()) return DataError(text.error());
    data = std::move(*text);
    kind = d.is_array() ? "array" : "object";
  } else if (d.is_number()) {
    // Every number is stored with six decimals and tagged float64, so 3 becomes "3.000000" and
    // 1e-7 becomes "0.000000".
    data = fmt::format("{:.6f}", d.get<double>());
    kind = "float64";
  } else if (d.is_boolean()) {
    data = d.get<bool>() ? "true" : "false";
    kind = "bool";
  }
  // A null payload or an empty string leaves both columns unset; an empty array still yields "[]"
  // and is stored.
  if (!data.empty() && !kind.empty()) {
    out.data = std::move(data);
    out.data_type = std::move(kind);
  }
  return out;
}

common::Result<DriverEventSchema> FromEntity(const DriverEvent* event) {
  if (event == nullptr) {
    return common::NewResponse(400, kEventEmptyCode, common::EmptyObject(), "数据为空");
  }
  DriverEventSchema out;
  out.id = event->id;
  out.event = event->event;
  if (event->time) out.time = common::FormatRFC3339(*event->time);
  if (!event->table.empty()) out.table = {{"id", event->table}};
  if (!event->table_data.empty()) out.table_data = {{"id", event->table_data}};
  // Without both the text and its kind, the payload stays null.
  if (!event->data || !event->data_type) return out;

  const std::string& data = *event->data;
  const std::string& kind = *event->data_type;
  common::Result<common::json::Value> value = common::json::Value();
  // The kinds int and float32 are read here, although ToEntity only writes string, array, object,
  // float64 and bool.
  if (kind == "int") {
    value = ReadInt(data);
  } else if (kind == "bool") {
    value = ReadBool(data);
  } else if (kind == "array" || kind == "object") {
    value = common::json::Parse(data);
  } else if (kind == "string") {
    value = common::json::Value(data);
  } else if (kind == "float32") {
    value = ReadFloat32(data);
  } else if (kind == "float64") {
    auto d = ReadDouble(data);
    value = d.ok() ? common::Result<common::json::Value>(common::json::Value(*d))
                   : common::Result<common::json::Value>(d.error());
  } else {
    // An unknown kind fails with kEventDataTypeCode and an empty message, before any text is read.
    return common::NewResponseWithField(400, "tableData", kEventDataTypeCode, common::EmptyObject(),
                                        "");
  }
  if (!value.ok()) return DataError(value.error());
  out.data = std::move(*value);
  return out;
}

}  // namespace driver::entity
