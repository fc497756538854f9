#pragma once

// The driver SDK: what a driver author uses to talk to the driver management service. A
// DriverClient connects with the driver's identity (sent as the four hex-encoded metadata
// entries), opens any of the six streams, dispatches each incoming request to the handler of its
// kind, sends the answers as result envelopes, and makes the driver's own calls (HealthCheck,
// Event, CommandLog, UpdateTableData).
//
// Streams run on gRPC's callback threads; no thread is held per stream. Handlers are called on
// those threads, one request at a time per stream, and must not block: a handler that needs time
// returns nullopt and answers later through its Replier, from any thread. All public methods are
// safe to call from any thread.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

#include "driver/driver.grpc.pb.h"

namespace driver_sdk {

enum class StreamKind { kSchema, kStart, kRun, kWriteTag, kBatchRun, kDebug };
inline constexpr StreamKind kAllStreams[] = {StreamKind::kSchema,   StreamKind::kStart,
                                             StreamKind::kRun,      StreamKind::kWriteTag,
                                             StreamKind::kBatchRun, StreamKind::kDebug};
const char* StreamName(StreamKind kind);
std::optional<StreamKind> StreamFromName(std::string_view name);

// The result envelope of every answer: code 200 means success.
struct Envelope {
  int code = 200;
  std::string error;
  common::json::Value result;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("code", &Envelope::code), common::json::Field("error", &Envelope::error),
      common::json::Field("result", &Envelope::result));
};
std::string EncodeEnvelope(const Envelope& envelope);
inline Envelope Success(common::json::Value result) { return Envelope{200, "", std::move(result)}; }
inline Envelope Failure(int code, std::string error) {
  return Envelope{code, std::move(error), nullptr};
}

struct Identity {
  std::string project_id;
  std::string driver_id;
  std::string driver_name;
  std::string service_id;
};

// The metadata entries a stream carries for `identity` (keys lower-case, values hex).
std::vector<std::pair<std::string, std::string>> IdentityMetadata(const Identity& identity,
                                                                  bool with_driver_name = true);

// A request as a handler sees it.
struct IncomingRequest {
  StreamKind kind = StreamKind::kRun;
  std::string id;                       // the request id the answer must carry
  std::string table_id;                 // run, writeTag, batchRun
  std::vector<std::string> record_ids;  // run and writeTag: one; batchRun: several
  std::string serial_no;
  std::string payload;  // start: config; run, writeTag, batchRun: command; debug: data
};

class StreamBase;

// Answers a request, now or later, from any thread. Copyable; outliving the stream is harmless
// (answers then fail).
class Replier {
 public:
  Replier(std::weak_ptr<StreamBase> stream, std::string request_id)
      : stream_(std::move(stream)), request_id_(std::move(request_id)) {}
  // Sends `envelope` as the answer to this request. False when the stream has ended.
  bool Answer(const Envelope& envelope) const;
  // Sends any bytes under any id (for simulating faulty drivers).
  bool AnswerRaw(const std::string& request_id, std::string message) const;
  const std::string& request_id() const { return request_id_; }

 private:
  std::weak_ptr<StreamBase> stream_;
  std::string request_id_;
};

// Returns the answer to send now, or nullopt to answer later through the Replier (or never).
using Handler = std::function<std::optional<Envelope>(const IncomingRequest&, const Replier&)>;

struct ConnectOptions {
  std::string target;  // "127.0.0.1:port"
  Identity identity;
  bool send_driver_name = true;
  // Sent instead of the identity's entries when set (to test how bad metadata is refused).
  std::optional<std::vector<std::pair<std::string, std::string>>> raw_metadata;
  // Shared channel; when null the client makes its own connection.
  std::shared_ptr<grpc::Channel> channel;
  // Extra channel arguments for the client's own channel.
  std::vector<std::pair<std::string, int>> channel_args;
};

// The outcome of a unary call.
template <class T>
struct CallResult {
  grpc::Status status;
  T response;
  bool ok() const { return status.ok(); }
};

// The state of one stream of the client.
struct StreamState {
  bool accepted = false;              // the service sent its initial metadata
  std::optional<grpc::Status> ended;  // the final status once the stream is over
};

class DriverClient {
 public:
  explicit DriverClient(ConnectOptions options);
  // Cancels the streams still open and waits (bounded) for them to end.
  ~DriverClient();
  DriverClient(const DriverClient&) = delete;
  DriverClient& operator=(const DriverClient&) = delete;

  // Handler of a stream kind; set it before opening that stream. Without one, requests of that
  // kind are never answered.
  void SetHandler(StreamKind kind, Handler handler);

  // Opens a stream without waiting. Opening a kind again replaces the earlier stream (which is
  // cancelled).
  void StartOpen(StreamKind kind);
  // Opens a stream and waits until the service accepted it; fails with the service's status text
  // when it was refused, or on timeout.
  common::Status Open(StreamKind kind, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  common::Status OpenAll(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  StreamState State(StreamKind kind) const;
  // Waits until the stream has been accepted or has ended.
  StreamState WaitSettled(StreamKind kind, std::chrono::milliseconds timeout) const;
  // Waits until the stream has ended; nullopt on timeout.
  std::optional<grpc::Status> WaitEnded(StreamKind kind, std::chrono::milliseconds timeout) const;
  // Half-closes the stream (the driver is done) and waits for its end.
  std::optional<grpc::Status> Close(StreamKind kind,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Drops the stream as a broken connection would.
  void Cancel(StreamKind kind);

  // Unary calls of the driver, each with its own deadline.
  CallResult<::driver::HealthCheckResponse> HealthCheck(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Calls `done` on a gRPC thread when the answer arrives.
  void HealthCheckAsync(std::chrono::milliseconds timeout,
                        std::function<void(const CallResult<::driver::HealthCheckResponse>&)> done);
  CallResult<::driver::Response> Event(const std::string& project, std::string data,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
  CallResult<::driver::Response> CommandLog(
      const std::string& project, std::string data,
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  CallResult<::driver::Response> UpdateTableData(
      const std::string& project, std::string data,
      std::chrono::milliseconds timeout = std::chrono::seconds(5));

  const Identity& identity() const { return options_.identity; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  ::driver::DriverService::Stub& stub() { return *stub_; }

 private:
  std::shared_ptr<StreamBase> Stream(StreamKind kind) const;
  std::vector<std::pair<std::string, std::string>> Metadata() const;

  const ConnectOptions options_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::driver::DriverService::Stub> stub_;
  mutable std::mutex mu_;
  std::map<StreamKind, Handler> handlers_;
  std::map<StreamKind, std::shared_ptr<StreamBase>> streams_;
};

}  // namespace driver_sdk
