/*
 * Turns a JSON script into one Behaviour per stream kind and builds driver handlers from it. Each
 * handler encodes its answer itself and sends it through Replier::AnswerRaw, either at once or
 * through a DelayRunner, whose single thread runs queued tasks in order of due time. Apply must
 * run before the client opens its streams, and the DelayRunner must outlive every client whose
 * handlers use it.
 */
#include "tools/driver_sim/behaviour.h"

namespace driver_sim {

common::Result<Script> ParseScript(std::string_view json_text) {
  SVC_ASSIGN_OR_RETURN(auto value, common::json::Parse(json_text));
  if (!value.is_object()) return common::PlainError("script: expected an object of stream names");
  Script script;
  for (const auto& [name, entry] : value.items()) {
    auto kind = driver_sdk::StreamFromName(name);
    if (!kind) return common::Errorf("script: unknown stream %q", name);
    Behaviour behaviour;
    SVC_RETURN_IF_ERROR(common::json::FromValue(entry, behaviour));
    // Modes are checked here, so a misspelt mode fails the whole script instead of falling into
    // the answer branch of MakeHandler.
    static const char* kModes[] = {"answer", "fail", "never", "twice", "wrong_id", "raw", "echo"};
    if (std::find(std::begin(kModes), std::end(kModes), behaviour.mode) == std::end(kModes)) {
      return common::Errorf("script: unknown mode %q for %s", behaviour.mode, name);
    }
    script[*kind] = std::move(behaviour);
  }
  return script;
}

DelayRunner::DelayRunner() : thread_([this] { Loop(); }) {}

DelayRunner::~DelayRunner() { Stop(); }

void DelayRunner::After(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    items_.push(Item{Clock::now() + delay, seq_++, std::move(task)});
  }
  cv_.notify_all();
}

void DelayRunner::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DelayRunner::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (items_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto at = items_.top().at;
    if (Clock::now() < at) {
      cv_.wait_until(lock, at);
      continue;
    }
    // top() is const, so the task is moved out through a cast before pop(); the item is dropped
    // right after, so its emptied task is never read. Items with equal due times leave lowest seq
    // first, keeping the order they were queued in.
    auto task = std::move(const_cast<Item&>(items_.top()).task);
    items_.pop();
    // The lock is released while the task runs, so After can be called meanwhile, also from inside
    // the task.
    lock.unlock();
    task();
    lock.lock();
  }
}

namespace {

common::json::Value Echo(const driver_sdk::IncomingRequest& request) {
  common::json::Value payload;
  auto parsed = common::json::Parse(request.payload);
  // A payload that is not valid JSON is echoed as a plain string.
  payload = parsed.ok() ? std::move(parsed).value() : common::json::Value(request.payload);
  return common::json::Value{{"id", request.id},
                             {"tableId", request.table_id},
                             {"ids", request.record_ids},
                             {"serialNo", request.serial_no},
                             {"payload", std::move(payload)}};
}

}  // namespace

driver_sdk::Handler MakeHandler(Behaviour behaviour, DelayRunner& delays) {
  return [b = std::move(behaviour), &delays](
             const driver_sdk::IncomingRequest& request,
             const driver_sdk::Replier& replier) -> std::optional<driver_sdk::Envelope> {
    if (b.mode == "never") return std::nullopt;
    std::string id = request.id;
    std::string message;
    if (b.mode == "raw") {
      message = b.raw;
    } else if (b.mode == "fail") {
      // A code of 0 means the mode's default, 500 for failures.
      message = driver_sdk::EncodeEnvelope(driver_sdk::Failure(b.code ? b.code : 500, b.error));
    } else {
      driver_sdk::Envelope envelope =
          driver_sdk::Success(b.mode == "echo" ? Echo(request) : b.result);
      if (b.code != 0) envelope.code = b.code;
      envelope.error = b.error;
      message = driver_sdk::EncodeEnvelope(envelope);
    }
    // For example, request id r7 is answered as r7-wrong.
    if (b.mode == "wrong_id") id += "-wrong";
    int times = b.mode == "twice" ? 2 : 1;
    // Captures copies, so a delayed send does not depend on the request, which is gone once the
    // handler returns.
    auto send = [replier, id, message, times] {
      for (int i = 0; i < times; ++i) replier.AnswerRaw(id, message);
    };
    if (b.delay_ms > 0) {
      delays.After(std::chrono::milliseconds(b.delay_ms), std::move(send));
    } else {
      send();
    }
    // Always nullopt, so the SDK sends nothing itself; any answer goes out through AnswerRaw
    // above.
    return std::nullopt;
  };
}

void Apply(const Script& script, driver_sdk::DriverClient& client, DelayRunner& delays) {
  for (auto kind : driver_sdk::kAllStreams) {
    auto it = script.find(kind);
    client.SetHandler(kind, MakeHandler(it == script.end() ? Behaviour{} : it->second, delays));
  }
}

}  // namespace driver_sim
