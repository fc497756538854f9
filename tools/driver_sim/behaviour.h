#pragma once

// How a simulated driver answers each kind of request, scriptable from JSON:
//   {"run": {"mode": "answer", "result": {...}, "delay_ms": 0}, "start": {"mode": "never"}, ...}
// Modes: "answer" (code 200, or "code" when given, with "result"), "fail" ("code", default 500,
// and "error"), "never", "twice" (the same answer two times), "wrong_id" (the answer under
// another id), "raw" ("raw" bytes sent as the envelope), "echo" (a result that repeats the
// request: {"id", "tableId", "ids", "serialNo", "payload"}). "delay_ms" delays any answer.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/result.h"

#include "tools/driver_sdk/driver_client.h"

namespace driver_sim {

struct Behaviour {
  std::string mode = "echo";
  int code = 0;  // 0: the mode's default
  std::string error;
  common::json::Value result;
  std::string raw;
  int64_t delay_ms = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("mode", &Behaviour::mode), common::json::Field("code", &Behaviour::code),
      common::json::Field("error", &Behaviour::error),
      common::json::Field("result", &Behaviour::result),
      common::json::Field("raw", &Behaviour::raw),
      common::json::Field("delay_ms", &Behaviour::delay_ms));
};

// Behaviour per stream kind; kinds without an entry echo.
using Script = std::map<driver_sdk::StreamKind, Behaviour>;

// Reads a script: an object keyed by stream name ("schema", "start", "run", "writeTag",
// "batchRun", "debug").
common::Result<Script> ParseScript(std::string_view json_text);

// Runs delayed answers on one background thread. Stopping (or destroying) drops what is left.
class DelayRunner {
 public:
  DelayRunner();
  ~DelayRunner();
  DelayRunner(const DelayRunner&) = delete;
  DelayRunner& operator=(const DelayRunner&) = delete;

  void After(std::chrono::milliseconds delay, std::function<void()> task);
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Item {
    Clock::time_point at;
    uint64_t seq;
    std::function<void()> task;
    bool operator>(const Item& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> items_;
  uint64_t seq_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// A handler that answers as `behaviour` says; `delays` must outlive the handler's answers.
driver_sdk::Handler MakeHandler(Behaviour behaviour, DelayRunner& delays);

// Sets a handler for every stream kind from `script`.
void Apply(const Script& script, driver_sdk::DriverClient& client, DelayRunner& delays);

}  // namespace driver_sim
