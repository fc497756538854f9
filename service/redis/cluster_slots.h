#pragma once

// The pieces of Redis Cluster routing that need no network: the hash slot of a key, the key a
// command is routed by, the MOVED/ASK redirections, and the slot map read from CLUSTER SLOTS.
// Pure functions and a plain value type; safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

#include "service/redis/client.h"
#include "service/redis/reply.h"

namespace service::redis {

inline constexpr int kSlotCount = 16384;

// CRC16-CCITT (XMODEM): polynomial 0x1021, initial value 0.
uint16_t Crc16(std::string_view data);
// The slot of a key; only the part inside the first non-empty {...} counts when there is one.
int KeySlot(std::string_view key);

// The key that routes a command, or nullopt for a command that touches no key (PING, INFO, ...).
std::optional<std::string_view> CommandKey(const Args& args);

struct Redirect {
  enum class Kind { kMoved, kAsk };
  Kind kind;
  int slot;
  std::string addr;
};
// Parses "MOVED 3999 127.0.0.1:6381" and "ASK 3999 127.0.0.1:6381"; nullopt for other errors.
std::optional<Redirect> ParseRedirect(std::string_view error_text);

// Which master serves each slot.
struct SlotMap {
  std::vector<std::string> masters;       // addresses, "host:port"
  std::array<int16_t, kSlotCount> owner;  // index into masters, -1 for an unserved slot

  SlotMap() { owner.fill(-1); }
  // The master of the slot, or nullptr when no master serves it.
  const std::string* Master(int slot) const {
    int16_t i = owner[static_cast<size_t>(slot)];
    return i < 0 ? nullptr : &masters[static_cast<size_t>(i)];
  }
  // Points the slot at `addr`, adding the address when it is new.
  void Assign(int slot, const std::string& addr);
};

// Reads the reply of CLUSTER SLOTS. A master announced with an empty host is reachable at
// `queried_host`, the host the command was sent to.
common::Result<SlotMap> ParseClusterSlots(const Reply& reply, const std::string& queried_host);

}  // namespace service::redis
