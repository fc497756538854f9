#pragma once

// Builds tokens from raw header and payload texts, signed with HMAC independently of the code
// under test, so tests can make tokens the service itself would never issue.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

#include "service/auth/jwt.h"

namespace service::auth::testing {

// Signs the given segments as they are (they need not be valid base64url).
inline std::string SignSegments(std::string_view header_segment, std::string_view payload_segment,
                                std::string_view key, const EVP_MD* md = EVP_sha256()) {
  std::string input = std::string(header_segment) + "." + std::string(payload_segment);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

inline std::string RawToken(std::string_view header, std::string_view payload, std::string_view key,
                            const EVP_MD* md = EVP_sha256()) {
  return SignSegments(Base64UrlEncode(header), Base64UrlEncode(payload), key, md);
}

// The decoded payload of a compact token, as JSON text.
inline std::string PayloadOf(std::string_view token) {
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  return Base64UrlDecode(token.substr(first + 1, second - first - 1)).value_or("");
}

inline std::string HeaderOf(std::string_view token) {
  return Base64UrlDecode(token.substr(0, token.find('.'))).value_or("");
}

}  // namespace service::auth::testing
