/*
 * Keeps named release steps in acquisition order and runs them newest first. Each step is logged,
 * and anything it throws is caught so the later steps still run.
 */
#include "service/lifecycle/cleanup_stack.h"

#include <exception>
#include <memory>

#include "service/logger/logger.h"

namespace service::lifecycle {

void CleanupStack::Push(std::string name, std::function<void()> release) {
  steps_.emplace_back(std::move(name), std::move(release));
}

void CleanupStack::Append(CleanupStack&& other) {
  for (auto& step : other.steps_) steps_.push_back(std::move(step));
  other.steps_.clear();
}

void CleanupStack::Run() {
  // Taking the steps out first means a second Run finds nothing. clear() is needed because a
  // moved-from vector's contents are unspecified.
  auto steps = std::move(steps_);
  steps_.clear();
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    logger::Debugf("释放资源: %s", it->first);
    try {
      if (it->second) it->second();
    } catch (const std::exception& e) {
      logger::Errorf("释放资源[%s]失败: %s", it->first, e.what());
    } catch (...) {
      logger::Errorf("释放资源[%s]失败", it->first);
    }
  }
}

std::function<void()> CleanupStack::Release() && {
  // The stack is move-only, while std::function needs a copyable callable, so the stack is shared
  // through a pointer.
  auto stack = std::make_shared<CleanupStack>(std::move(*this));
  return [stack] { stack->Run(); };
}

}  // namespace service::lifecycle
