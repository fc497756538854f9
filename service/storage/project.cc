/*
 * Checks a project id from the request header: an empty id, one longer than kMaxProjectIdLength,
 * or one holding any byte outside ASCII letters, digits, "_" and "-" gets the 400 built by reject.
 */
#include "service/storage/project.h"

namespace service::storage {

common::Status ValidateProjectId(std::string_view project) {
  auto reject = [&](std::string_view why) {
    return common::NewResponseWithField(400, "x-request-project", kInvalidProjectCode,
                                        common::EmptyObject(), "项目标识不合法: %s", why);
  };
  if (project.empty()) return reject("为空");
  if (project.size() > kMaxProjectIdLength) return reject("长度超过63个字符");
  // The test runs byte by byte, so any multibyte UTF-8 character fails it.
  for (char c : project) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return reject("只允许字母、数字、\"_\"和\"-\"");
  }
  return common::OkStatus();
}

}  // namespace service::storage
