#pragma once

// Fixture: the simulated platform's data and the answers computed from it. Not thread-safe; the
// simulator serialises access.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace platform_sim {

// One answer in the platform's envelope.
struct Answer {
  bool status = true;
  int32_t code = 200;
  std::string info;
  std::string detail;
  nlohmann::json result;  // encoded into the envelope's result bytes
  int64_t count = 0;

  static Answer NotFound(const std::string& what, const std::string& id);
  static Answer BadRequest(const std::string& detail);
};

// True when `record` satisfies `filter`: each member equal, or for an object with "$in" /
// "$ne" / "$eq" the operator holds. Members with dots address nested objects.
bool MatchesFilter(const nlohmann::json& record, const nlohmann::json& filter);

class Fixture {
 public:
  static common::Result<Fixture> FromJson(nlohmann::json doc);

  Answer Token(const std::string& ak, const std::string& sk, int64_t now_seconds);
  Answer QueryUsers(const nlohmann::json& query) const;
  Answer GetUser(const std::string& id) const;
  Answer CreateLog(const nlohmann::json& entry);
  Answer GetTable(const std::string& id) const;
  Answer QueryDevices(const std::string& driver, const std::string& group) const;
  Answer QueryRecords(const std::string& table, const nlohmann::json& query) const;
  Answer GetRecord(const std::string& table, const std::string& id) const;
  Answer UpdateRecord(const std::string& table, const std::string& id,
                      const nlohmann::json& changes);
  Answer GetDept(const std::string& id) const;
  Answer GetSystemVariable(const std::string& id) const;
  Answer QueryFlows(const nlohmann::json& query) const;
  Answer UpdateFlow(const std::string& id, const nlohmann::json& changes);
  std::string NextJob();

  const nlohmann::json& faults() const { return doc_["faults"]; }
  const std::vector<nlohmann::json>& logs() const { return logs_; }

 private:
  nlohmann::json doc_;
  std::vector<nlohmann::json> logs_;
  int64_t issued_tokens_ = 0;
  int64_t jobs_ = 0;
};

}  // namespace platform_sim
