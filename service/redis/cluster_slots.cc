/*
 * Computes Redis Cluster routing data without any network. Crc16 uses a precomputed table to give
 * a key's hash slot, and CommandKey picks the argument that decides a command's slot.
 * ParseRedirect reads MOVED and ASK error texts, and ParseClusterSlots turns a CLUSTER SLOTS reply
 * into a SlotMap. A SlotMap stores each master address once and keeps, for each of the 16384
 * slots, an index into that list, which only Assign grows.
 */
#include "service/redis/cluster_slots.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace service::redis {

namespace {

// Builds the lookup table for polynomial 0x1021 at compile time. Entry i is the CRC of the single
// byte i, found by shifting it through eight bit steps, so Crc16 consumes a whole byte per lookup.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    auto crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<uint16_t>(crc << 1);
    }
    table[static_cast<size_t>(i)] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

// Only `word` is folded to upper case, so `upper` must already be written in capitals.
bool EqualsUpper(std::string_view word, std::string_view upper) {
  return word.size() == upper.size() &&
         std::equal(word.begin(), word.end(), upper.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == b;
         });
}

// Commands that name no key: they may go to any node.
constexpr std::string_view kKeylessCommands[] = {
    "PING",      "ECHO",         "INFO",    "CLUSTER", "TIME",      "DBSIZE",   "CONFIG",
    "COMMAND",   "FLUSHALL",     "FLUSHDB", "SCRIPT",  "CLIENT",    "AUTH",     "READONLY",
    "READWRITE", "ASKING",       "KEYS",    "SCAN",    "RANDOMKEY", "LASTSAVE", "SAVE",
    "BGSAVE",    "BGREWRITEAOF", "MULTI",   "EXEC",    "DISCARD",   "UNWATCH",  "SLOWLOG",
    "PUBLISH",   "HELLO",        "QUIT",    "SELECT",  "WAIT",      "LATENCY",  "MEMORY"};

// Succeeds only when the whole text is a decimal int: "12" passes, while "12x", "" and
// out-of-range values fail.
bool ParseInt(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0;
  for (char c : data) {
    auto index = static_cast<uint8_t>((crc >> 8) ^ static_cast<uint8_t>(c));
    crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[index]);
  }
  return crc;
}

// For "{user1}.name" only "user1" is hashed, so keys sharing a tag share a slot. "{}x" has an
// empty tag and is hashed whole, and only the first '{' is looked at.
int KeySlot(std::string_view key) {
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return Crc16(key) % kSlotCount;
}

std::optional<std::string_view> CommandKey(const Args& args) {
  if (args.size() < 2) return std::nullopt;
  const std::string& name = args[0];
  for (std::string_view keyless : kKeylessCommands) {
    if (EqualsUpper(name, keyless)) return std::nullopt;
  }
  // Script calls carry their keys after the script and numkeys. {"EVAL", "return 1", "1", "k"}
  // routes by "k", while numkeys 0 or a non-number gives nullopt.
  if (EqualsUpper(name, "EVAL") || EqualsUpper(name, "EVALSHA") || EqualsUpper(name, "FCALL")) {
    int numkeys = 0;
    if (args.size() < 4 || !ParseInt(args[2], numkeys) || numkeys <= 0) return std::nullopt;
    return std::string_view(args[3]);
  }
  return std::string_view(args[1]);
}

std::optional<Redirect> ParseRedirect(std::string_view error_text) {
  Redirect redirect{};
  std::string_view rest;
  if (error_text.starts_with("MOVED ")) {
    redirect.kind = Redirect::Kind::kMoved;
    rest = error_text.substr(6);
  } else if (error_text.starts_with("ASK ")) {
    redirect.kind = Redirect::Kind::kAsk;
    rest = error_text.substr(4);
  } else {
    return std::nullopt;
  }
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (!ParseInt(rest.substr(0, space), redirect.slot) || redirect.slot < 0 ||
      redirect.slot >= kSlotCount) {
    return std::nullopt;
  }
  std::string_view addr = rest.substr(space + 1);
  if (addr.empty() || addr.find(' ') != std::string_view::npos ||
      addr.rfind(':') == std::string_view::npos) {
    return std::nullopt;
  }
  redirect.addr = std::string(addr);
  return redirect;
}

// A linear search keeps masters in order of first appearance, and a later call for a slot
// overwrites its earlier owner.
void SlotMap::Assign(int slot, const std::string& addr) {
  auto it = std::find(masters.begin(), masters.end(), addr);
  if (it == masters.end()) {
    masters.push_back(addr);
    it = masters.end() - 1;
  }
  owner[static_cast<size_t>(slot)] = static_cast<int16_t>(it - masters.begin());
}

common::Result<SlotMap> ParseClusterSlots(const Reply& reply, const std::string& queried_host) {
  if (reply.IsError()) return ReplyError(reply);
  if (!reply.IsArray()) return common::PlainError("redis: CLUSTER SLOTS: reply is not an array");
  SlotMap map;
  for (const Reply& range : reply.elements) {
    if (!range.IsArray() || range.elements.size() < 3 || !range.elements[0].IsInteger() ||
        !range.elements[1].IsInteger() || !range.elements[2].IsArray() ||
        range.elements[2].elements.size() < 2) {
      return common::Errorf("redis: CLUSTER SLOTS: malformed range %s", range.DebugString());
    }
    int64_t first = range.elements[0].integer;
    int64_t last = range.elements[1].integer;
    const Reply& master = range.elements[2];
    // Only the master entry, the third element, is read; later entries are ignored. The bounds
    // checks keep the slot loop inside the owner array.
    if (first < 0 || last >= kSlotCount || first > last || !master.elements[0].IsText() ||
        !master.elements[1].IsInteger()) {
      return common::Errorf("redis: CLUSTER SLOTS: malformed range %s", range.DebugString());
    }
    std::string host = master.elements[0].str;
    // An empty or "?" host is replaced by the queried host. A host containing a colon gets
    // brackets: "::1" with port 7000 gives "[::1]:7000", the form ParseEndpoint accepts.
    if (host.empty() || host == "?") host = queried_host;
    std::string addr = host.find(':') != std::string::npos
                           ? "[" + host + "]:" + std::to_string(master.elements[1].integer)
                           : host + ":" + std::to_string(master.elements[1].integer);
    for (int64_t slot = first; slot <= last; ++slot) map.Assign(static_cast<int>(slot), addr);
  }
  // Slots outside every range stay -1, and a reply with no ranges is rejected.
  if (map.masters.empty()) return common::PlainError("redis: CLUSTER SLOTS: no slot is served");
  return map;
}

}  // namespace service::redis
