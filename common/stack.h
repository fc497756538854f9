#pragma once

// Call stacks captured cheaply (raw return addresses) and turned into text only when printed.

#include <memory>
#include <string>
#include <vector>

namespace common {

class CallStack {
 public:
  // Captures the caller's stack, leaving out `skip` innermost frames besides this one.
  static std::shared_ptr<const CallStack> Capture(int skip = 0);

  // One line per frame: "function\n\tfile+offset" in the style of Go's "%+v" stacks.
  std::string ToString() const;

  const std::vector<void*>& Frames() const { return frames_; }

 private:
  std::vector<void*> frames_;
};

using CallStackPtr = std::shared_ptr<const CallStack>;

// Demangled name of the function that holds `address`, or "???" when unknown.
std::string SymbolName(void* address);

}  // namespace common
