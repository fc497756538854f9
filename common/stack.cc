/*
 * Captures call stacks as raw return addresses from backtrace and turns them into text only in
 * ToString, which resolves each address with dladdr: SymbolName gives the demangled function name
 * and the object's load base gives the offset.
 */
#include "common/stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>

namespace common {

std::shared_ptr<const CallStack> CallStack::Capture(int skip) {
  constexpr int kMaxFrames = 48;
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  auto stack = std::make_shared<CallStack>();
  // Starting at 1 + skip drops this function's own frame and skip more; with skip 0 and five
  // frames found, four are kept.
  for (int i = 1 + skip; i < n; ++i) stack->frames_.push_back(frames[i]);
  return stack;
}

std::string SymbolName(void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_sname == nullptr) return "???";
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  std::free(demangled);
  return name;
}

std::string CallStack::ToString() const {
  std::string out;
  for (void* frame : frames_) {
    Dl_info info{};
    const char* object = dladdr(frame, &info) != 0 && info.dli_fname ? info.dli_fname : "???";
    auto offset =
        reinterpret_cast<std::uintptr_t>(frame) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    fmt::format_to(std::back_inserter(out), "{}\n\t{}+0x{:x}\n", SymbolName(frame), object, offset);
  }
  return out;
}

}  // namespace common
