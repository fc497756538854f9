#pragma once

// Request and Response: the HTTP messages handlers see, free of the server library's types.
// Header names compare without regard to case; query parameters keep their order.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace service::http {

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of `name`, or an empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name`.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

struct Request {
  std::string method;                                      // upper case, as sent
  std::string target;                                      // path and query as sent
  std::string path;                                        // percent-decoded path
  std::string raw_query;                                   // text after "?", undecoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  Headers headers;
  std::string body;
  std::string remote_address;

  // The first value of query parameter `name`, or an empty text.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// Splits a request target into decoded path, raw query and decoded query parameters.
void ParseTarget(std::string_view target, Request& request);
// Percent-decoding; "+" becomes a space only when `plus_as_space`.
std::string PercentDecode(std::string_view text, bool plus_as_space);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace service::http
