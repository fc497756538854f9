#pragma once

// A small blocking HTTP/1.1 client for tests: one request per connection, or raw bytes.

#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& name) const;
};

HttpReply HttpDo(int port, const std::string& method, const std::string& target,
                 const std::string& body = "",
                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                 const std::string& host = "127.0.0.1");

// Sends raw bytes and returns everything the server sends back before closing (bounded by 5 s).
std::string HttpRaw(int port, const std::string& bytes);

}  // namespace testsupport
