#include "common/ids.h"

#include <pthread.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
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

// Random bytes for version 4 UUIDs, from the kernel's generator in blocks per thread. libuuid
// makes several system calls per id (it reseeds on every call), which a request id made for
// every driver round trip should not pay.
class RandomBlock {
 public:
  void Take(uint8_t* out, size_t n) {
    const uint64_t generation = ForkGeneration().load(std::memory_order_relaxed);
    if (generation != generation_ || used_ + n > bytes_.size()) Refill(generation);
    std::memcpy(out, bytes_.data() + used_, n);
    // Bytes handed out are wiped so a later copy of this memory cannot repeat them.
    std::memset(bytes_.data() + used_, 0, n);
    used_ += n;
  }

 private:
  // A child process must not hand out its parent's remaining bytes again.
  static std::atomic<uint64_t>& ForkGeneration() {
    static std::atomic<uint64_t> generation{0};
    static const bool registered = [] {
      pthread_atfork(nullptr, nullptr, [] { ForkGeneration().fetch_add(1); });
      return true;
    }();
    (void)registered;
    return generation;
  }

  void Refill(uint64_t generation) {
    size_t filled = 0;
    while (filled < bytes_.size()) {
      const ssize_t got = getrandom(bytes_.data() + filled, bytes_.size() - filled, 0);
      if (got > 0) {
        filled += static_cast<size_t>(got);
      } else if (got < 0 && errno != EINTR) {
        // Only possible without the getrandom system call; fall back to the library.
        for (size_t i = 0; i + sizeof(uuid_t) <= bytes_.size(); i += sizeof(uuid_t)) {
          uuid_generate_random(bytes_.data() + i);
        }
        break;
      }
    }
    used_ = 0;
    generation_ = generation;
  }

  std::array<uint8_t, 4096> bytes_{};
  size_t used_ = 4096;
  uint64_t generation_ = 0;
};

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
  thread_local RandomBlock random;
  uuid_t id;
  random.Take(id, sizeof(id));
  id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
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
