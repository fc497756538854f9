#pragma once

// CleanupStack: the release operations of resources acquired in order, run newest first. A step
// that fails (throws) is logged and the rest still run. Used by the injector and the start-up
// sequence; not thread-safe (start-up and shutdown run on the main thread).

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace service::lifecycle {

class CleanupStack {
 public:
  CleanupStack() = default;
  CleanupStack(CleanupStack&&) = default;
  CleanupStack& operator=(CleanupStack&&) = default;
  CleanupStack(const CleanupStack&) = delete;
  CleanupStack& operator=(const CleanupStack&) = delete;

  void Push(std::string name, std::function<void()> release);
  // Moves every step of `other` on top of this stack (they run before this stack's steps).
  void Append(CleanupStack&& other);
  // Runs every step, newest first, and empties the stack. Safe to call twice.
  void Run();
  // Turns the stack into one operation that runs it (for callers that hold plain functions).
  std::function<void()> Release() &&;

  bool empty() const { return steps_.empty(); }
  size_t size() const { return steps_.size(); }

 private:
  std::vector<std::pair<std::string, std::function<void()>>> steps_;
};

}  // namespace service::lifecycle
