/*
 * Implements the HMAC JWT codec. Signing marshals a fixed header and the claims, base64url-encodes
 * both, and appends the MAC of the joined text. Verification splits the token at its two dots and
 * reads only the header's alg. It then checks the MAC over the header and claims segments exactly
 * as received, and decodes the claims only after that. Mac is the one place where digest, key and
 * encoding meet, and both directions use it.
 */
#include "service/auth/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <limits>

namespace service::auth {
namespace {

// The character at index i encodes the 6-bit value i; DecodeChar must stay its exact inverse, or
// tokens this file signs would not decode.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Any other byte gives -1, including '=' padding and the '+' and '/' of standard base64.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

const EVP_MD* Digest(SigningMethod method) {
  switch (method) {
    case SigningMethod::kHS256:
      return EVP_sha256();
    case SigningMethod::kHS384:
      return EVP_sha384();
    case SigningMethod::kHS512:
      return EVP_sha512();
  }
  // Reached only for a value outside the enum, which is then treated as HS512, as
  // SigningMethodName does.
  return EVP_sha512();
}

// The encoded MAC of `signing_input`.
common::Result<std::string> Mac(SigningMethod method, std::string_view key,
                                std::string_view signing_input) {
  if (key.empty()) return common::PlainError(kKeyInvalid);
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int out_len = 0;
  // out_len reports the digest's real size, 32, 48 or 64 bytes for the three methods, and only
  // that many bytes of out are encoded.
  if (HMAC(Digest(method), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(),
           out.data(), &out_len) == nullptr) {
    return common::PlainError("HMAC computation failed");
  }
  return Base64UrlEncode(
      std::string_view(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(out_len)));
}

// Every decoding failure carries the kTokenMalformed prefix, so callers can recognise the whole
// class by prefix.
common::Error Malformed(std::string_view what) {
  return common::PlainError(std::string(kTokenMalformed) + std::string(what));
}

// Time claims must be whole numbers that fit int64: converting a fraction or 1e300 would be
// undefined, not merely wrong.
bool TimeClaimsAreIntegers(const common::json::Value& claims) {
  // Absent, null and integer values pass; a float such as 1.0 fails, and so does an unsigned value
  // above the int64 maximum, e.g. 2^63.
  for (const char* name : {"exp", "iat", "nbf"}) {
    auto it = claims.find(name);
    if (it == claims.end() || it->is_null() || it->is_number_integer()) {
      if (it != claims.end() && it->is_number_unsigned() &&
          it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return false;
      }
      continue;
    }
    return false;
  }
  return true;
}

// Written by SignToken only; ParseAndVerify reads the parsed header object and looks at alg alone,
// so typ is never checked.
struct Header {
  std::string Alg;
  std::string Typ;

  static constexpr auto kJsonFields = std::make_tuple(common::json::Field("alg", &Header::Alg),
                                                      common::json::Field("typ", &Header::Typ));
};

}  // namespace

std::string_view SigningMethodName(SigningMethod method) {
  switch (method) {
    case SigningMethod::kHS256:
      return "HS256";
    case SigningMethod::kHS384:
      return "HS384";
    case SigningMethod::kHS512:
      return "HS512";
  }
  return "HS512";
}

std::optional<SigningMethod> SigningMethodFromName(std::string_view name) {
  if (name == "HS256") return SigningMethod::kHS256;
  if (name == "HS384") return SigningMethod::kHS384;
  if (name == "HS512") return SigningMethod::kHS512;
  return std::nullopt;
}

// Each 3-byte group gives four characters; a tail of one byte gives two and of two bytes three,
// with no padding, so the reserve ceil(4n/3) is exact. For example, "f" (0x66) gives v = 0x660000,
// indices 25 and 32, so "Zg".
std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// A length of 4k+1 leaves a last character with only 6 bits, less than a byte, so no byte string
// encodes to it.
std::optional<std::string> Base64UrlDecode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int d = DecodeChar(c);
    if (d < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

common::Result<std::string> SignToken(SigningMethod method, std::string_view key,
                                      const Claims& claims) {
  if (key.empty()) return common::PlainError(kKeyInvalid);
  Header header{std::string(SigningMethodName(method)), "JWT"};
  auto header_text = common::json::Marshal(header);
  if (!header_text.ok()) return header_text.error();
  auto claims_text = common::json::Marshal(claims);
  if (!claims_text.ok()) return claims_text.error();
  std::string token = Base64UrlEncode(*header_text) + "." + Base64UrlEncode(*claims_text);
  SVC_ASSIGN_OR_RETURN(std::string signature, Mac(method, key, token));
  token += '.';
  token += signature;
  return token;
}

common::Result<Claims> ParseAndVerify(std::string_view token, std::string_view key,
                                      int64_t now_unix) {
  if (token.size() > kMaxTokenLength) return Malformed("token is too long");
  size_t first = token.find('.');
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required: "a.b" and "a.b.c.d" both fail here; empty segments pass and are
  // left to the decoding steps.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Malformed("token contains an invalid number of segments");
  }
  std::string_view header_part = token.substr(0, first);
  std::string_view claims_part = token.substr(first + 1, second - first - 1);
  std::string_view signature_part = token.substr(second + 1);

  auto header_bytes = Base64UrlDecode(header_part);
  if (!header_bytes) return Malformed("could not base64 decode header");
  auto header_json = common::json::Parse(*header_bytes);
  if (!header_json.ok() || !header_json->is_object()) {
    return Malformed("could not JSON decode header");
  }
  // The header is decoded before the MAC only to learn alg; a missing or non-string alg counts as
  // an invalid signing method, not as malformed.
  auto alg = header_json->find("alg");
  if (alg == header_json->end() || !alg->is_string()) {
    return common::PlainError(kInvalidSigningMethod);
  }
  auto method = SigningMethodFromName(alg->get_ref<const std::string&>());
  if (!method) return common::PlainError(kInvalidSigningMethod);

  // Nothing the sender wrote in the payload is trusted, or even decoded, before the MAC holds.
  SVC_ASSIGN_OR_RETURN(std::string expected, Mac(*method, key, token.substr(0, second)));
  // The length test keeps CRYPTO_memcmp within both buffers. Because expected is the canonical
  // encoding, a signature with padding or stray low bits differs here.
  if (expected.size() != signature_part.size() ||
      CRYPTO_memcmp(expected.data(), signature_part.data(), expected.size()) != 0) {
    return common::PlainError(kSignatureInvalid);
  }

  auto claims_bytes = Base64UrlDecode(claims_part);
  if (!claims_bytes) return Malformed("could not base64 decode claim");
  auto claims_json = common::json::Parse(*claims_bytes);
  if (!claims_json.ok()) {
    return Malformed("could not JSON decode claim: " + claims_json.error().Error());
  }
  if (!claims_json->is_object()) return Malformed("could not JSON decode claim: not an object");
  // Runs on the parsed JSON before FromValue, so a fractional or oversized time never reaches an
  // int64 field.
  if (!TimeClaimsAreIntegers(*claims_json)) {
    return Malformed("could not JSON decode claim: time claims must be integers");
  }
  Claims claims;
  auto decoded = common::json::FromValue(*claims_json, claims);
  if (!decoded.ok()) {
    return Malformed("could not JSON decode claim: " + decoded.error().Error());
  }

  // Zero means absent and skips the check. A token is still valid in its expiry second: with exp
  // 100, now 100 passes and now 101 fails. Expiry is checked first, so it is the reason reported
  // when several checks fail.
  if (claims.ExpiresAt != 0 && now_unix > claims.ExpiresAt) {
    return common::PlainError(kTokenExpired);
  }
  if (claims.IssuedAt != 0 && now_unix < claims.IssuedAt) {
    return common::PlainError(kTokenUsedBeforeIssued);
  }
  if (claims.NotBefore != 0 && now_unix < claims.NotBefore) {
    return common::PlainError(kTokenNotValidYet);
  }
  return claims;
}

}  // namespace service::auth
