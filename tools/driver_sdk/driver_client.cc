/*
 * Test client that plays the driver side of a driver gRPC service, opening bidirectional streams
 * on which the service sends requests to be answered. DriverClient keeps a channel, a stub, a
 * handler per stream kind and the current stream of each kind. Each ClientStream<K> uses
 * ClientKind<K> to pick its RPC and map messages to IncomingRequest. Answers, returned by the
 * handler or sent later through a Replier, are queued and written one at a time. Open, Close and
 * the waits block on each stream's StreamState. Unary calls use a per-call deadline.
 */
#include "tools/driver_sdk/driver_client.h"

#include <condition_variable>
#include <deque>

namespace driver_sdk {

namespace {

using Clock = std::chrono::steady_clock;
using Async = ::driver::DriverService::StubInterface::async_interface;

// Lower-case hex of each byte, high nibble first, so bytes 0x0A 0xFF become "0aff"; arbitrary
// identity bytes thus fit into text metadata values.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// Per-kind wiring: which call opens the stream and how messages map to the handler's view.
template <StreamKind K>
struct ClientKind;

template <>
struct ClientKind<StreamKind::kSchema> {
  using Request = ::driver::SchemaRequest;
  using Result = ::driver::SchemaResult;
  static void Open(Async* a, grpc::ClientContext* c, grpc::ClientBidiReactor<Result, Request>* r) {
    a->SchemaStream(c, r);
  }
  // Schema requests carry nothing beyond the id and kind that OnReadDone already sets.
  static void Fill(const Request&, IncomingRequest&) {}
};
template <>
struct ClientKind<StreamKind::kStart> {
  using Request = ::driver::StartRequest;
  using Result = ::driver::StartResult;
  static void Open(Async* a, grpc::ClientContext* c, grpc::ClientBidiReactor<Result, Request>* r) {
    a->StartStream(c, r);
  }
  static void Fill(const Request& q, IncomingRequest& in) { in.payload = q.config(); }
};
template <>
struct ClientKind<StreamKind::kRun> {
  using Request = ::driver::RunRequest;
  using Result = ::driver::RunResult;
  static void Open(Async* a, grpc::ClientContext* c, grpc::ClientBidiReactor<Result, Request>* r) {
    a->RunStream(c, r);
  }
  static void Fill(const Request& q, IncomingRequest& in) {
    in.table_id = q.tableid();
    // A single-record run reaches handlers as a one-element id list, the same shape as a batch
    // run.
    in.record_ids = {q.id()};
    in.serial_no = q.serialno();
    in.payload = q.command();
  }
};
template <>
struct ClientKind<StreamKind::kWriteTag> : ClientKind<StreamKind::kRun> {
  static void Open(Async* a, grpc::ClientContext* c, grpc::ClientBidiReactor<Result, Request>* r) {
    a->WriteTagStream(c, r);
  }
};
template <>
struct ClientKind<StreamKind::kBatchRun> {
  using Request = ::driver::BatchRunRequest;
  using Result = ::driver::BatchRunResult;
  static void Open(Async* a, grpc::ClientContext* c, grpc::ClientBidiReactor<Result, Request>* r) {
    a->BatchRunStream(c, r);
  }
  static void Fill(const Request& q, IncomingRequest& in) {
    in.table_id = q.tableid();
    in.record_ids.assign(q.id().begin(), q.id().end());
    in.serial_no = q.serialno();
    in.payload = q.command();
  }
};
template <>
struct ClientKind<StreamKind::kDebug> {
  using Request = ::driver::Debug;
  using Result = ::driver::Debug;
  static void Open(Async* a, grpc::ClientContext* c, grpc::ClientBidiReactor<Result, Request>* r) {
    a->DebugStream(c, r);
  }
  static void Fill(const Request& q, IncomingRequest& in) { in.payload = q.data(); }
};

template <class R>
R MakeResult(const std::string& id, std::string message) {
  R r;
  r.set_request(id);
  // Debug results carry the message in data, while every other result type uses message.
  if constexpr (std::is_same_v<R, ::driver::Debug>) {
    r.set_data(std::move(message));
  } else {
    r.set_message(std::move(message));
  }
  return r;
}

}  // namespace

// One open stream. Owned by the client and by itself until OnDone (the reactor must outlive
// every gRPC operation on it). A hold keeps the call from completing while answers may still be
// written from outside the reactions; it is released once reading has ended and no write is in
// flight, after which nothing more is written.
class StreamBase {
 public:
  virtual ~StreamBase() = default;
  virtual bool Write(const std::string& request_id, std::string message) = 0;
  virtual void HalfClose() = 0;
  virtual void Cancel() = 0;

  StreamState State() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  // Returns once the stream has ended, or also once it is accepted unless until_ended is set.
  // After a timeout it returns the state as it stands, so callers must inspect the fields.
  StreamState WaitFor(std::chrono::milliseconds timeout, bool until_ended) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout,
                 [&] { return state_.ended.has_value() || (!until_ended && state_.accepted); });
    return state_;
  }

 protected:
  mutable std::mutex mu_;
  // Declared mutable so that the const State and WaitFor can lock and wait.
  mutable std::condition_variable cv_;
  StreamState state_;
};

namespace {

template <StreamKind K>
class ClientStream final : public StreamBase,
                           public grpc::ClientBidiReactor<typename ClientKind<K>::Result,
                                                          typename ClientKind<K>::Request> {
  using Request = typename ClientKind<K>::Request;
  using Result = typename ClientKind<K>::Result;

 public:
  explicit ClientStream(Handler handler) : handler_(std::move(handler)) {}

  void Start(const std::shared_ptr<ClientStream>& self, Async* async,
             const std::vector<std::pair<std::string, std::string>>& metadata) {
    // self must be the shared_ptr that owns this object; the stored copy keeps the reactor alive
    // until OnDone.
    self_ = self;
    for (const auto& [key, value] : metadata) context_.AddMetadata(key, value);
    ClientKind<K>::Open(async, &context_, this);
    // The hold is taken before StartCall, so the call cannot complete until OnReadDone,
    // OnWriteDone or OnWritesDoneDone removes it; the read queued here begins once the call
    // starts.
    this->AddHold();
    this->StartRead(&in_);
    this->StartCall();
  }

  // StreamBase
  bool Write(const std::string& request_id, std::string message) override {
    const Result* next = nullptr;
    {
      std::lock_guard lock(mu_);
      // After release or a half-close no answer is accepted, and the false return tells the
      // Replier it was dropped.
      if (released_ || writes_done_) return false;
      queue_.push_back(MakeResult<Result>(request_id, std::move(message)));
      // Only one write may be in flight on a gRPC stream, so a queued answer is started later from
      // OnWriteDone.
      if (writing_) return true;
      writing_ = true;
      // A deque keeps the front element's address stable while further answers are pushed behind
      // it, and gRPC holds that address until OnWriteDone.
      next = &queue_.front();
    }
    // Started after unlocking, because OnWriteDone takes the same mutex.
    this->StartWrite(next);
    return true;
  }
  void HalfClose() override {
    {
      std::lock_guard lock(mu_);
      if (released_ || writes_done_) return;
      writes_done_ = true;
      if (writing_) return;  // OnWriteDone sends it after the last answer
      writing_ = true;       // the writes-done counts as the last write
    }
    this->StartWritesDone();
  }
  void Cancel() override { context_.TryCancel(); }

  // grpc::ClientBidiReactor
  void OnReadInitialMetadataDone(bool ok) override {
    // A failed metadata read leaves accepted false; OnDone still records the end.
    if (!ok) return;
    {
      std::lock_guard lock(mu_);
      state_.accepted = true;
    }
    cv_.notify_all();
  }
  void OnReadDone(bool ok) override {
    // A failed read means the service has finished sending. The hold is removed here only if no
    // write is in flight; otherwise the final OnWriteDone or OnWritesDoneDone removes it.
    if (!ok) {
      bool release = false;
      {
        std::lock_guard lock(mu_);
        reading_ended_ = true;
        release = !writing_ && !released_;
        if (release) released_ = true;
      }
      if (release) this->RemoveHold();
      return;
    }
    IncomingRequest incoming;
    incoming.kind = K;
    incoming.id = in_.request();
    ClientKind<K>::Fill(in_, incoming);
    if (handler_) {
      Replier replier(self_, incoming.id);
      // The handler runs on the reaction thread. It may answer through its return value, or keep
      // the Replier and answer later from any thread.
      auto answer = handler_(incoming, replier);
      // Goes through Write like any Replier answer, so it queues behind answers already pending.
      if (answer) Write(incoming.id, EncodeEnvelope(*answer));
    }
    // The next read is queued only after the handler returns, so requests on one stream are
    // handled one at a time and in_ is never overwritten mid-use.
    this->StartRead(&in_);
  }
  void OnWriteDone(bool ok) override {
    const Result* next = nullptr;
    bool writes_done = false;
    bool release = false;
    {
      std::lock_guard lock(mu_);
      // The front is the result whose write just completed; it stays queued until now because gRPC
      // held its address.
      queue_.pop_front();
      // A failed write means the stream is broken, so the pending answers are dropped.
      if (!ok) queue_.clear();
      if (!queue_.empty()) {
        next = &queue_.front();
      } else if (writes_done_ && ok) {
        // A half-close that was waiting for the queue to drain is sent now, after the last answer.
        writes_done = true;  // writing_ stays set until OnWritesDoneDone
      } else {
        writing_ = false;
        // The hold goes only if reading has also ended; otherwise OnReadDone removes it later.
        release = reading_ended_ && !released_;
        if (release) released_ = true;
      }
    }
    if (next) this->StartWrite(next);
    if (writes_done) this->StartWritesDone();
    if (release) this->RemoveHold();
  }
  void OnWritesDoneDone(bool) override {
    bool release = false;
    {
      std::lock_guard lock(mu_);
      // The half-close counted as a write, so its completion clears writing_ and may remove the
      // hold.
      writing_ = false;
      release = reading_ended_ && !released_;
      if (release) released_ = true;
    }
    if (release) this->RemoveHold();
  }
  void OnDone(const grpc::Status& status) override {
    auto keep = std::move(self_);  // may be the last owner: this dies when OnDone returns
    {
      std::lock_guard lock(mu_);
      state_.ended = status;
      // After OnDone nothing more may be started, so late Write and HalfClose calls return early.
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  Handler handler_;
  grpc::ClientContext context_;
  Request in_;
  // Self-reference that makes the stream co-own itself until OnDone.
  std::shared_ptr<ClientStream> self_;
  std::deque<Result> queue_;
  // Set while a write or the writes-done is in flight; together with released_, it makes
  // RemoveHold run at most once.
  bool writing_ = false;
  bool writes_done_ = false;
  bool reading_ended_ = false;
  bool released_ = false;
};

template <StreamKind K>
std::shared_ptr<StreamBase> StartStream(
    Handler handler, Async* async, const std::vector<std::pair<std::string, std::string>>& md) {
  auto stream = std::make_shared<ClientStream<K>>(std::move(handler));
  // Start needs the owning pointer, so the stream is created shared and passed to itself.
  stream->Start(stream, async, md);
  return stream;
}

}  // namespace

const char* StreamName(StreamKind kind) {
  switch (kind) {
    case StreamKind::kSchema:
      return "schema";
    case StreamKind::kStart:
      return "start";
    case StreamKind::kRun:
      return "run";
    case StreamKind::kWriteTag:
      return "writeTag";
    case StreamKind::kBatchRun:
      return "batchRun";
    case StreamKind::kDebug:
      return "debug";
  }
  // Reached only for values outside the enumeration.
  return "?";
}

std::optional<StreamKind> StreamFromName(std::string_view name) {
  // Linear search over kAllStreams using the same names as StreamName; an unknown name gives
  // nullopt.
  for (auto kind : kAllStreams) {
    if (name == StreamName(kind)) return kind;
  }
  return std::nullopt;
}

std::string EncodeEnvelope(const Envelope& envelope) { return common::json::EncodeValue(envelope); }

std::vector<std::pair<std::string, std::string>> IdentityMetadata(const Identity& identity,
                                                                  bool with_driver_name) {
  // Every identity value is hex-encoded; the driver name is added only when asked for.
  std::vector<std::pair<std::string, std::string>> out = {{"projectid", Hex(identity.project_id)},
                                                          {"driverid", Hex(identity.driver_id)},
                                                          {"serviceid", Hex(identity.service_id)}};
  if (with_driver_name) out.emplace_back("drivername", Hex(identity.driver_name));
  return out;
}

bool Replier::Answer(const Envelope& envelope) const {
  return AnswerRaw(request_id_, EncodeEnvelope(envelope));
}

bool Replier::AnswerRaw(const std::string& request_id, std::string message) const {
  // The Replier holds a weak reference, so an answer after the stream is gone returns false
  // instead of keeping the stream alive.
  auto stream = stream_.lock();
  return stream && stream->Write(request_id, std::move(message));
}

DriverClient::DriverClient(ConnectOptions options) : options_(std::move(options)) {
  // A supplied channel is used as given, and channel_args then have no effect.
  channel_ = options_.channel;
  if (!channel_) {
    grpc::ChannelArguments args;
    // Each client is its own driver process as the service sees it: its own connection.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // Caller arguments are applied after the local pool setting, so they can override it.
    for (const auto& [key, value] : options_.channel_args) args.SetInt(key, value);
    channel_ = grpc::CreateCustomChannel(options_.target, grpc::InsecureChannelCredentials(), args);
  }
  stub_ = ::driver::DriverService::NewStub(channel_);
}

DriverClient::~DriverClient() {
  // Streams are moved out under the lock, then cancelled and awaited without it; cancelling all of
  // them first lets them end together, and each wait is bounded at 10 s.
  std::map<StreamKind, std::shared_ptr<StreamBase>> streams;
  {
    std::lock_guard lock(mu_);
    streams.swap(streams_);
  }
  for (auto& [kind, stream] : streams) stream->Cancel();
  for (auto& [kind, stream] : streams) stream->WaitFor(std::chrono::seconds(10), true);
}

void DriverClient::SetHandler(StreamKind kind, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[kind] = std::move(handler);
}

std::vector<std::pair<std::string, std::string>> DriverClient::Metadata() const {
  // raw_metadata, when present, replaces the identity metadata entirely.
  if (options_.raw_metadata) return *options_.raw_metadata;
  return IdentityMetadata(options_.identity, options_.send_driver_name);
}

void DriverClient::StartOpen(StreamKind kind) {
  // The handler is copied under the lock. A kind without a handler still opens, and its requests
  // are then read but left unanswered.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(kind);
    if (it != handlers_.end()) handler = it->second;
  }
  auto* async = stub_->async();
  auto md = Metadata();
  std::shared_ptr<StreamBase> stream;
  switch (kind) {
    case StreamKind::kSchema:
      stream = StartStream<StreamKind::kSchema>(std::move(handler), async, md);
      break;
    case StreamKind::kStart:
      stream = StartStream<StreamKind::kStart>(std::move(handler), async, md);
      break;
    case StreamKind::kRun:
      stream = StartStream<StreamKind::kRun>(std::move(handler), async, md);
      break;
    case StreamKind::kWriteTag:
      stream = StartStream<StreamKind::kWriteTag>(std::move(handler), async, md);
      break;
    case StreamKind::kBatchRun:
      stream = StartStream<StreamKind::kBatchRun>(std::move(handler), async, md);
      break;
    case StreamKind::kDebug:
      stream = StartStream<StreamKind::kDebug>(std::move(handler), async, md);
      break;
  }
  std::shared_ptr<StreamBase> previous;
  {
    std::lock_guard lock(mu_);
    // Opening a kind again replaces the stored stream; the old one is cancelled after unlocking
    // and stays alive through its own self-reference until its OnDone.
    previous = std::exchange(streams_[kind], stream);
  }
  if (previous) previous->Cancel();
}

common::Status DriverClient::Open(StreamKind kind, std::chrono::milliseconds timeout) {
  StartOpen(kind);
  auto state = WaitSettled(kind, timeout);
  // Accepted means initial metadata arrived. A stream that has already ended reports its gRPC
  // message, even if it was accepted first.
  if (state.accepted && !state.ended) return common::OkStatus();
  if (state.ended) return common::PlainError(state.ended->error_message());
  return common::Errorf("%s stream not accepted in time", StreamName(kind));
}

common::Status DriverClient::OpenAll(std::chrono::milliseconds timeout) {
  // All streams are started before any wait, so they open concurrently and each wait still gets
  // the full timeout.
  for (auto kind : kAllStreams) StartOpen(kind);
  for (auto kind : kAllStreams) {
    auto state = WaitSettled(kind, timeout);
    // For each kind an ended stream is reported before a missing acceptance, and the first failing
    // kind ends the loop.
    if (state.ended) return common::PlainError(state.ended->error_message());
    if (!state.accepted) return common::Errorf("%s stream not accepted in time", StreamName(kind));
  }
  return common::OkStatus();
}

std::shared_ptr<StreamBase> DriverClient::Stream(StreamKind kind) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(kind);
  return it == streams_.end() ? nullptr : it->second;
}

StreamState DriverClient::State(StreamKind kind) const {
  auto stream = Stream(kind);
  // With no stream of that kind, a default state is returned.
  return stream ? stream->State() : StreamState{};
}

StreamState DriverClient::WaitSettled(StreamKind kind, std::chrono::milliseconds timeout) const {
  auto stream = Stream(kind);
  return stream ? stream->WaitFor(timeout, false) : StreamState{};
}

std::optional<grpc::Status> DriverClient::WaitEnded(StreamKind kind,
                                                    std::chrono::milliseconds timeout) const {
  auto stream = Stream(kind);
  if (!stream) return std::nullopt;
  // nullopt means the stream did not end within the timeout.
  return stream->WaitFor(timeout, true).ended;
}

std::optional<grpc::Status> DriverClient::Close(StreamKind kind,
                                                std::chrono::milliseconds timeout) {
  auto stream = Stream(kind);
  if (!stream) return std::nullopt;
  // The half-close lets the service finish the call; the wait yields the final status, or nullopt
  // on timeout.
  stream->HalfClose();
  return stream->WaitFor(timeout, true).ended;
}

void DriverClient::Cancel(StreamKind kind) {
  if (auto stream = Stream(kind)) stream->Cancel();
}

namespace {

void SetDeadline(grpc::ClientContext& context, std::chrono::milliseconds timeout) {
  // grpc::ClientContext takes a wall-clock deadline, so the timeout is added to the system clock.
  context.set_deadline(std::chrono::system_clock::now() + timeout);
}

::driver::Request MakeRequest(const std::string& project, std::string data) {
  ::driver::Request request;
  request.set_project(project);
  request.set_data(std::move(data));
  return request;
}

}  // namespace

CallResult<::driver::HealthCheckResponse> DriverClient::HealthCheck(
    std::chrono::milliseconds timeout) {
  grpc::ClientContext context;
  SetDeadline(context, timeout);
  ::driver::HealthCheckRequest request;
  request.set_service(options_.identity.service_id);
  CallResult<::driver::HealthCheckResponse> out;
  // Blocks until a reply arrives or the deadline passes; any failure is carried in status.
  out.status = stub_->HealthCheck(&context, request, &out.response);
  return out;
}

void DriverClient::HealthCheckAsync(
    std::chrono::milliseconds timeout,
    std::function<void(const CallResult<::driver::HealthCheckResponse>&)> done) {
  // Bundles everything the async RPC refers to by pointer; the shared_ptr captured in the callback
  // keeps the bundle alive until completion.
  struct Call {
    grpc::ClientContext context;
    ::driver::HealthCheckRequest request;
    CallResult<::driver::HealthCheckResponse> result;
    std::function<void(const CallResult<::driver::HealthCheckResponse>&)> done;
  };
  auto call = std::make_shared<Call>();
  SetDeadline(call->context, timeout);
  call->request.set_service(options_.identity.service_id);
  call->done = std::move(done);
  stub_->async()->HealthCheck(&call->context, &call->request, &call->result.response,
                              [call](grpc::Status status) {
                                call->result.status = std::move(status);
                                // done runs from the gRPC completion callback, not from the
                                // caller's thread.
                                call->done(call->result);
                              });
}

CallResult<::driver::Response> DriverClient::Event(const std::string& project, std::string data,
                                                   std::chrono::milliseconds timeout) {
  grpc::ClientContext context;
  SetDeadline(context, timeout);
  CallResult<::driver::Response> out;
  // Blocking call; the temporary request lives until it returns.
  out.status = stub_->Event(&context, MakeRequest(project, std::move(data)), &out.response);
  return out;
}

CallResult<::driver::Response> DriverClient::CommandLog(const std::string& project,
                                                        std::string data,
                                                        std::chrono::milliseconds timeout) {
  grpc::ClientContext context;
  SetDeadline(context, timeout);
  CallResult<::driver::Response> out;
  out.status = stub_->CommandLog(&context, MakeRequest(project, std::move(data)), &out.response);
  return out;
}

CallResult<::driver::Response> DriverClient::UpdateTableData(const std::string& project,
                                                             std::string data,
                                                             std::chrono::milliseconds timeout) {
  grpc::ClientContext context;
  SetDeadline(context, timeout);
  CallResult<::driver::Response> out;
  out.status =
      stub_->UpdateTableData(&context, MakeRequest(project, std::move(data)), &out.response);
  return out;
}

}  // namespace driver_sdk
