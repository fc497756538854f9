#include "common/ids.h"

#include <uuid/uuid.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>

namespace common {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The per-process part of every ObjectId. Built on first use; the static local's initialisation
// is thread-safe, and afterwards only the atomic counter changes.
struct ObjectIdState {
  std::array<uint8_t, 5> process{};
  std::atomic<uint32_t> counter{0};

  ObjectIdState() {
    std::random_device device;
    for (auto& b : process) b = static_cast<uint8_t>(device());
    counter = device();
  }
};

ObjectIdState& State() {
  static ObjectIdState state;
  return state;
}

std::string UuidText(const uuid_t id) {
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace

std::string NewObjectId() {
  auto& state = State();
  const auto seconds =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  const uint32_t counter = state.counter.fetch_add(1) & 0xFFFFFFu;

  std::array<uint8_t, 12> bytes{};
  bytes[0] = static_cast<uint8_t>(seconds >> 24);
  bytes[1] = static_cast<uint8_t>(seconds >> 16);
  bytes[2] = static_cast<uint8_t>(seconds >> 8);
  bytes[3] = static_cast<uint8_t>(seconds);
  for (size_t i = 0; i < state.process.size(); ++i) bytes[4 + i] = state.process[i];
  bytes[9] = static_cast<uint8_t>(counter >> 16);
  bytes[10] = static_cast<uint8_t>(counter >> 8);
  bytes[11] = static_cast<uint8_t>(counter);

  std::string text(24, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  return text;
}

bool IsObjectIdHex(std::string_view text) {
  if (text.size() != 24) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string NewUUIDv4() {
  uuid_t id;
  uuid_generate_random(id);
  return UuidText(id);
}

std::string NewUUIDv1() {
  uuid_t id;
  // The "safe" variant asks uuidd for a unique clock sequence when it runs; without it the
  // library still makes a valid time-based id, which is all callers need.
  (void)uuid_generate_time_safe(id);
  return UuidText(id);
}

}  // namespace common
