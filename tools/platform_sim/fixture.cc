/*
 * Holds the simulated platform's data as one JSON document and computes envelope answers from it.
 * FromJson first makes sure every list and map member exists with the right type, so the const
 * lookups below can index doc_ without checking for each member. Single records are found by their
 * "id" member through FindById. Queries run MatchesFilter over a list and then apply skip and
 * limit. Updates merge the changes into the stored record in place. The token counter, job counter
 * and log list sit beside the document and start empty with each new Fixture.
 */
#include "tools/platform_sim/fixture.h"

#include <cstdio>
#include <utility>

namespace platform_sim {

namespace {

using nlohmann::json;

// The member at a dotted path, or null.
const json* Member(const json& record, const std::string& path) {
  // Walks the path one segment at a time. For "device.groupId" it finds "device", then "groupId"
  // inside it. A missing key, or a non-object on the way, gives null.
  const json* current = &record;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string part =
        path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!current->is_object()) return nullptr;
    auto it = current->find(part);
    if (it == current->end()) return nullptr;
    current = &*it;
    if (dot == std::string::npos) return current;
    start = dot + 1;
  }
}

// Compares the "id" member as a JSON value, so a numeric id 7 does not match "7". Returns the
// first match, or null when the list is not an array.
const json* FindById(const json& list, const std::string& id) {
  if (!list.is_array()) return nullptr;
  for (const auto& item : list) {
    if (item.is_object() && item.value("id", json()) == json(id)) return &item;
  }
  return nullptr;
}

// The cast only removes the const that the forwarding call added, because the list passed in is
// itself mutable.
json* FindById(json& list, const std::string& id) {
  return const_cast<json*>(FindById(static_cast<const json&>(list), id));
}

// Filter, skip and limit of a query option; count is the number of matches.
Answer Query(const json& list, const json& query) {
  Answer answer;
  answer.result = json::array();
  json filter = query.is_object() ? query.value("filter", json::object()) : json::object();
  int64_t skip = query.is_object() ? query.value("skip", int64_t{0}) : 0;
  int64_t limit = query.is_object() ? query.value("limit", int64_t{0}) : 0;
  if (!list.is_array()) return answer;
  for (const auto& item : list) {
    if (!MatchesFilter(item, filter)) continue;
    ++answer.count;
    if (answer.count <= skip) continue;
    if (limit > 0 && static_cast<int64_t>(answer.result.size()) >= limit) continue;
    answer.result.push_back(item);
  }
  return answer;
}

// Only a real JSON true counts; 1, "true" or a missing member all read as false.
bool Truthy(const json& record, const char* member) {
  auto it = record.find(member);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Detail reads like "user u1 not found". The result is null, so Serve sends no result bytes for
// it.
Answer Answer::NotFound(const std::string& what, const std::string& id) {
  Answer a;
  a.status = false;
  a.code = 404;
  a.info = "记录不存在";
  a.detail = what + " " + id + " not found";
  a.result = nullptr;
  return a;
}

// Leaves info empty for the caller to fill in, as Token does.
Answer Answer::BadRequest(const std::string& detail) {
  Answer a;
  a.status = false;
  a.code = 400;
  a.detail = detail;
  a.result = nullptr;
  return a;
}

// A filter value that is a non-empty object whose first key starts with "$" is read as operators.
// Any other value must equal the member as a whole. When the member is missing, "$in" and "$eq"
// fail and "$ne" passes, and unknown operators are ignored. Example: {"device.groupId": {"$in":
// ["g1", "g2"]}} matches a record whose device.groupId is "g2". A non-object filter matches every
// record.
bool MatchesFilter(const json& record, const json& filter) {
  if (!filter.is_object()) return true;
  for (const auto& [key, want] : filter.items()) {
    const json* have = Member(record, key);
    if (want.is_object() && !want.empty() && want.begin().key().starts_with("$")) {
      for (const auto& [op, arg] : want.items()) {
        if (op == "$in") {
          bool found = false;
          for (const auto& v : arg) found = found || (have != nullptr && *have == v);
          if (!found) return false;
        } else if (op == "$ne") {
          if (have != nullptr && *have == arg) return false;
        } else if (op == "$eq") {
          if (have == nullptr || *have != arg) return false;
        }
      }
      continue;
    }
    if (have == nullptr || *have != want) return false;
  }
  return true;
}

// A null document becomes an empty one. Missing lists are set to [] and missing maps to {}, and
// members of the wrong type are rejected. This guarantee is what lets the const methods use
// doc_[...], since indexing a const json by a missing key is not allowed.
common::Result<Fixture> Fixture::FromJson(json doc) {
  if (doc.is_null()) doc = json::object();
  if (!doc.is_object()) return common::PlainError("fixture: not a JSON object");
  for (const char* list :
       {"tokens", "users", "tables", "departments", "systemVariables", "flows"}) {
    if (!doc.contains(list)) doc[list] = json::array();
    if (!doc[list].is_array()) {
      return common::PlainError(std::string("fixture: \"") + list + "\" is not an array");
    }
  }
  for (const char* map : {"records", "faults"}) {
    if (!doc.contains(map)) doc[map] = json::object();
    if (!doc[map].is_object()) {
      return common::PlainError(std::string("fixture: \"") + map + "\" is not an object");
    }
  }
  Fixture f;
  f.doc_ = std::move(doc);
  return f;
}

// The first token entry with both ak and sk equal wins. A fixture "expiresAt" is used verbatim.
// Otherwise the expiry is now plus "expiresIn" (default 3600): now 1000 with expiresIn 60 gives
// 1060. The suffix comes from one counter shared by all entries, so successive issues give
// "abc-1", then "abc-2" even for another entry.
Answer Fixture::Token(const std::string& ak, const std::string& sk, int64_t now_seconds) {
  for (const auto& t : doc_["tokens"]) {
    if (t.value("ak", "") != ak || t.value("sk", "") != sk) continue;
    int64_t expires_at = t.contains("expiresAt") ? t.value("expiresAt", int64_t{0})
                                                 : now_seconds + t.value("expiresIn", 3600);
    Answer a;
    a.result = {
        {"tokenType", "Bearer"},
        {"expiresAt", expires_at},
        {"accessToken", t.value("accessToken", "token") + "-" + std::to_string(++issued_tokens_)}};
    return a;
  }
  Answer a = Answer::BadRequest("unknown ak/sk");
  a.info = "ak或sk错误";
  return a;
}

Answer Fixture::QueryUsers(const json& query) const { return Query(doc_["users"], query); }

Answer Fixture::GetUser(const std::string& id) const {
  const json* user = FindById(doc_["users"], id);
  if (user == nullptr) return Answer::NotFound("user", id);
  Answer a;
  a.result = *user;
  return a;
}

// The entry is stored as given. Its id is the new log count as 24 zero-padded lowercase hex
// digits, so the third log gets "000000000000000000000003"; the buffer holds those digits plus the
// terminating null.
Answer Fixture::CreateLog(const json& entry) {
  logs_.push_back(entry);
  char id[25];
  std::snprintf(id, sizeof id, "%024zx", logs_.size());
  Answer a;
  a.result = {{"InsertedID", id}};
  return a;
}

Answer Fixture::GetTable(const std::string& id) const {
  const json* table = FindById(doc_["tables"], id);
  if (table == nullptr) return Answer::NotFound("table", id);
  Answer a;
  a.result = *table;
  return a;
}

// Gives one result per table whose "device" object has groupId equal to group. An empty driver
// matches any driver. Each table's records, taken from records[table id], become summaries of id,
// name, _settings.device, disable and off. A table with no records list still appears, with empty
// devices, and count is the number of tables.
Answer Fixture::QueryDevices(const std::string& driver, const std::string& group) const {
  Answer a;
  a.result = json::array();
  for (const auto& table : doc_["tables"]) {
    json device = table.value("device", json::object());
    if (!device.is_object() || device.value("groupId", "") != group) continue;
    if (!driver.empty() && device.value("driver", "") != driver) continue;
    json devices = json::array();
    auto records = doc_["records"].find(table.value("id", ""));
    if (records != doc_["records"].end() && records->is_array()) {
      for (const auto& r : *records) {
        json settings = r.value("_settings", json::object());
        devices.push_back(
            {{"id", r.value("id", "")},
             {"name", r.value("name", "")},
             {"device", settings.is_object() ? settings.value("device", json()) : json()},
             {"disable", Truthy(r, "disable")},
             {"off", Truthy(r, "off")}});
      }
    }
    a.result.push_back({{"id", table.value("id", "")}, {"device", device}, {"devices", devices}});
  }
  a.count = static_cast<int64_t>(a.result.size());
  return a;
}

// An unknown table is answered like an empty list, with an empty result and count 0, not with a
// 404.
Answer Fixture::QueryRecords(const std::string& table, const json& query) const {
  auto records = doc_["records"].find(table);
  if (records == doc_["records"].end()) return Query(json::array(), query);
  return Query(*records, query);
}

Answer Fixture::GetRecord(const std::string& table, const std::string& id) const {
  auto records = doc_["records"].find(table);
  const json* record = records == doc_["records"].end() ? nullptr : FindById(*records, id);
  // The detail names the record as "table/id", and a missing table reports the same way as a
  // missing id.
  if (record == nullptr) return Answer::NotFound("record", table + "/" + id);
  Answer a;
  a.result = *record;
  return a;
}

// json::update overwrites or adds top-level members only and does not merge nested objects.
// Non-object changes leave the record as it was but still report one match and one change.
Answer Fixture::UpdateRecord(const std::string& table, const std::string& id, const json& changes) {
  auto records = doc_["records"].find(table);
  json* record = records == doc_["records"].end() ? nullptr : FindById(*records, id);
  if (record == nullptr) return Answer::NotFound("record", table + "/" + id);
  if (changes.is_object()) record->update(changes);
  Answer a;
  a.result = {{"matchedCount", 1}, {"modifiedCount", 1}};
  return a;
}

Answer Fixture::GetDept(const std::string& id) const {
  const json* dept = FindById(doc_["departments"], id);
  if (dept == nullptr) return Answer::NotFound("department", id);
  Answer a;
  a.result = *dept;
  return a;
}

Answer Fixture::GetSystemVariable(const std::string& id) const {
  const json* variable = FindById(doc_["systemVariables"], id);
  if (variable == nullptr) return Answer::NotFound("system variable", id);
  Answer a;
  a.result = *variable;
  return a;
}

Answer Fixture::QueryFlows(const json& query) const { return Query(doc_["flows"], query); }

// Merges the same way as UpdateRecord, including the fixed counts when changes is not an object.
Answer Fixture::UpdateFlow(const std::string& id, const json& changes) {
  json* flow = FindById(doc_["flows"], id);
  if (flow == nullptr) return Answer::NotFound("flow", id);
  if (changes.is_object()) flow->update(changes);
  Answer a;
  a.result = {{"matchedCount", 1}, {"modifiedCount", 1}};
  return a;
}

// Gives "job-1", "job-2" and so on, counted per Fixture, so loading a fixture starts again at 1.
std::string Fixture::NextJob() { return "job-" + std::to_string(++jobs_); }

}  // namespace platform_sim
