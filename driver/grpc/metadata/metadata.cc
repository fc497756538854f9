/*
 * Reads the connection metadata of a driver stream and decodes its hexadecimal values. The grpc
 * overload lowercases keys and drops transport entries into an IncomingMetadata map. The pointer
 * overload then checks the required keys, looks each one up regardless of case and hex-decodes
 * them, answering the first failure as a RefusedStream with its gRPC status. DecodeHex and
 * EncodeHex are the two hex conversions, and InvalidByte builds the text of a bad-digit error.
 */
#include "driver/grpc/metadata/metadata.h"

#include <cctype>

#include "common/format.h"

namespace driver::metadata {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first value of `key`, matched without regard to case; nullopt when the key is absent.
std::optional<std::string> First(const IncomingMetadata& incoming, std::string_view key) {
  // Tries an exact lookup of the lowercased key first, which hits whenever keys were lowercased on
  // the way in (as the grpc overload does). The scan below covers maps with mixed-case keys.
  const std::string wanted = Lower(key);
  auto exact = incoming.find(wanted);
  if (exact != incoming.end()) return exact->second;
  for (const auto& [k, v] : incoming) {
    if (Lower(k) == wanted) return v;
  }
  return std::nullopt;
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "U+0067 'g'": the byte as a code point, with the character when it is printable.
std::string InvalidByte(unsigned char c) {
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned>(c));
  // Printable here means ASCII 0x20 to 0x7e, or any byte from 0xa1 on except 0xad. Other bytes get
  // only the U+ form.
  bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
  if (!printable) return text;
  std::string ch;
  if (c < 0x80) {
    ch.push_back(static_cast<char>(c));
  } else {
    // Bytes of 0x80 and above are written as the two-byte UTF-8 form of code point c, e.g. 0xe9
    // gives 0xc3 0xa9.
    ch.push_back(static_cast<char>(0xc0 | (c >> 6)));
    ch.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  return text + " '" + ch + "'";
}

// gRPC's transport entries, which every call carries whatever its caller sent.
bool IsTransportKey(std::string_view key) {
  return key.empty() || key.front() == ':' || key.starts_with("grpc-") || key == "user-agent" ||
         key == "te" || key == "content-type" || key == "accept-encoding";
}

}  // namespace

common::Result<std::string> DecodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // Stepping by pairs while i + 1 < size leaves a lone trailing digit to the odd-length check
  // below. For "zz1", the bad pair "zz" is reported first.
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexValue(static_cast<unsigned char>(text[i]));
    if (hi < 0) return common::PlainError(InvalidByte(static_cast<unsigned char>(text[i])));
    int lo = HexValue(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) return common::PlainError(InvalidByte(static_cast<unsigned char>(text[i + 1])));
    // The high digit is shifted into the upper nibble, e.g. "4f" gives 4*16 + 15 = 79.
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  if (text.size() % 2 == 1) {
    // An invalid last digit is the better explanation than the length.
    auto last = static_cast<unsigned char>(text.back());
    if (HexValue(last) < 0) return common::PlainError(InvalidByte(last));
    return common::PlainError("encoding/hex: odd length hex string");
  }
  return out;
}

std::string EncodeHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    // High nibble first, then low, so byte 0xa7 becomes "a7".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

MetaDataResult GetMetaData(const IncomingMetadata* incoming) {
  // Presence is checked as project, driver, then service, so a call missing both driver and
  // service hears about the driver. Decoding below uses a different order.
  if (incoming == nullptr) return RefusedStream{grpc::StatusCode::DATA_LOSS, kNoMetadata};
  auto project = First(*incoming, kKeyProjectId);
  if (!project) return RefusedStream{grpc::StatusCode::NOT_FOUND, kEmptyProjectId};
  auto driver = First(*incoming, kKeyDriverId);
  if (!driver) return RefusedStream{grpc::StatusCode::NOT_FOUND, kEmptyDriverId};
  // A driver that sends no name is still served; it shows with an empty name.
  auto name = First(*incoming, kKeyDriverName).value_or("");
  auto service = First(*incoming, kKeyServiceId);
  if (!service) return RefusedStream{grpc::StatusCode::NOT_FOUND, kEmptyServiceId};

  MetaData meta;
  struct Step {
    const std::string* text;
    std::string* target;
    const char* what;
  };
  // Decoding order decides which error a driver sees when several values are bad.
  const Step steps[] = {{&*project, &meta.ProjectId, "项目id,%s"},
                        {&*service, &meta.ServiceId, "服务id,%s"},
                        {&*driver, &meta.DriverId, "驱动id,%s"},
                        {&name, &meta.DriverName, "驱动name,%s"}};
  // The first value that fails to decode ends the call with UNAVAILABLE, the step's label and the
  // decode error. Fields already written to meta are dropped with it.
  for (const auto& step : steps) {
    auto decoded = DecodeHex(*step.text);
    if (!decoded.ok()) {
      return RefusedStream{grpc::StatusCode::UNAVAILABLE,
                           common::Sprintf(step.what, decoded.error().Error())};
    }
    *step.target = std::move(decoded).value();
  }
  return meta;
}

MetaDataResult GetMetaData(const std::multimap<grpc::string_ref, grpc::string_ref>& client) {
  IncomingMetadata incoming;
  for (const auto& [key, value] : client) {
    // Keys are lowercased before the transport filter, so a mixed-case "User-Agent" is also
    // skipped.
    std::string k = Lower(std::string_view(key.data(), key.size()));
    if (IsTransportKey(k)) continue;
    incoming.emplace(std::move(k), std::string(value.data(), value.size()));
  }
  // A call that carried only transport entries is treated like one with no metadata at all and is
  // refused with DATA_LOSS.
  if (incoming.empty()) return GetMetaData(nullptr);
  return GetMetaData(&incoming);
}

}  // namespace driver::metadata
