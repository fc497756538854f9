#pragma once

// Identifiers made by the service: record ids in the BSON ObjectId layout and UUID texts for
// request ids and serial numbers. All functions are safe to call from any thread.

#include <string>
#include <string_view>

namespace common {

// A new record id: 24 lower-case hex digits of 12 bytes (4-byte big-endian Unix seconds, 5 bytes
// chosen once per process, 3-byte big-endian counter that starts at a random value and grows
// by one per id, wrapping at 2^24).
std::string NewObjectId();

// True when `text` is 24 hex digits (either case), the text form of an ObjectId.
bool IsObjectIdHex(std::string_view text);

// A random (version 4) UUID, 36 lower-case characters ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string NewUUIDv4();

// A time-based (version 1) UUID in the same text form.
std::string NewUUIDv1();

}  // namespace common
