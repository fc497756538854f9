#pragma once

// Client: the service's connection to etcd over its v3 gRPC API. Built once at start-up (New or
// NewConn) and shared by the registrar, the configuration loader and the registry resolver of the
// platform client; it lives until Close. Every method may be called from any thread at once.
//
// Unary calls (Get, Put, Delete, Grant, Revoke, TimeToLive) block the caller until etcd answers,
// the caller's context ends or the client's request timeout passes, whichever comes first.
//
// Streams (KeepAlive, Watch) run on gRPC's own threads. Their callbacks are delivered in order on
// one thread owned by the client, so a callback may block or call back into the client, but it
// delays the callbacks behind it; it must not Close or destroy the client.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"

#include "service/config/config.h"

namespace service::etcd {

namespace internal {
class Core;
class KeepAliveCall;
class WatchState;
}  // namespace internal

// The error text when the settings name no endpoint (the wording etcd clients use).
inline constexpr const char* kErrNoAvailableEndpoints = "etcdclient: no available endpoints";
// The error of every call made after Close.
inline constexpr const char* kErrClientClosed = "etcdclient: client closed";

struct KeyValue {
  std::string key;
  std::string value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;  // 0 when the key has no lease
};

struct GetResponse {
  std::vector<KeyValue> kvs;  // ascending key order
  int64_t revision = 0;       // the store's revision the read saw
};

struct Event {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  KeyValue kv;  // for a delete only key and mod_revision are set
};

// Why a keep-alive or a watch ended, and whether the owner asked for it.
struct StopReason {
  common::Error error;
  bool requested = false;  // ended by Stop/Cancel, the handle's destruction or Close
};

using StopCallback = std::function<void(const common::Error&)>;
using WatchCallback = std::function<void(const std::vector<Event>&)>;

// Keeps one lease alive until it is destroyed or stopped; destruction does not revoke the lease,
// which then lapses after its TTL. Thread-safe.
class KeepAliveHandle {
 public:
  explicit KeepAliveHandle(std::shared_ptr<internal::KeepAliveCall> call);
  ~KeepAliveHandle();
  KeepAliveHandle(const KeepAliveHandle&) = delete;
  KeepAliveHandle& operator=(const KeepAliveHandle&) = delete;

  int64_t lease() const;
  bool Stopped() const;
  // Waits up to `timeout` for the keep-alive to end; the reason once it has, nullopt before.
  std::optional<StopReason> WaitStopped(std::chrono::milliseconds timeout) const;
  // Ends the keep-alive; the stop callback is not called. Returns once no callback of this
  // keep-alive runs any more (at once when called from a client callback).
  void Stop();

 private:
  std::shared_ptr<internal::KeepAliveCall> call_;
};
using KeepAliveHandlePtr = std::unique_ptr<KeepAliveHandle>;

// A running watch; destruction cancels it. Thread-safe.
class WatchHandle {
 public:
  explicit WatchHandle(std::shared_ptr<internal::WatchState> state);
  ~WatchHandle();
  WatchHandle(const WatchHandle&) = delete;
  WatchHandle& operator=(const WatchHandle&) = delete;

  bool Stopped() const;
  std::optional<StopReason> WaitStopped(std::chrono::milliseconds timeout) const;
  // Ends the watch. Returns once no event callback of this watch runs any more (at once when
  // called from a client callback); no callback starts afterwards.
  void Cancel();

 private:
  std::shared_ptr<internal::WatchState> state_;
};
using WatchHandlePtr = std::unique_ptr<WatchHandle>;

struct WatchOptions {
  bool prefix = true;          // watch every key that starts with the key, or the key alone
  int64_t start_revision = 0;  // first revision to report; 0 means changes after the call
};

struct ClientOptions {
  std::vector<std::string> endpoints;  // host:port or http://host:port
  std::chrono::seconds dial_timeout{5};
  std::string username;  // authentication is used when set
  std::string password;
  // Upper bound of every unary call, and of the set-up of a stream, when the caller's context
  // has no earlier deadline.
  std::chrono::milliseconds request_timeout{10000};
};

class Client {
 public:
  // Connects and, with a user name, authenticates; returns once the connection is ready or has
  // failed within the dial timeout.
  static common::Result<std::shared_ptr<Client>> Connect(ClientOptions options);

  ~Client();  // closes the client
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The key alone, or with `prefix` every key that starts with it (an empty prefix reads all).
  common::Result<GetResponse> Get(const common::Context& ctx, std::string_view key,
                                  bool prefix = false);
  // Stores the value, attached to `lease` when it is not 0; returns the new revision.
  common::Result<int64_t> Put(const common::Context& ctx, std::string_view key,
                              std::string_view value, int64_t lease = 0);
  // Deletes the key, or with `prefix` every key that starts with it; returns how many went.
  common::Result<int64_t> Delete(const common::Context& ctx, std::string_view key,
                                 bool prefix = false);

  // A new lease of `ttl_seconds`; returns its id.
  common::Result<int64_t> Grant(const common::Context& ctx, int64_t ttl_seconds);
  // Revokes the lease; its keys are deleted.
  common::Status Revoke(const common::Context& ctx, int64_t lease);
  // Remaining seconds of the lease, -1 when it has expired or never existed.
  common::Result<int64_t> TimeToLive(const common::Context& ctx, int64_t lease);

  // Starts refreshing `lease` at a third of its TTL. Returns once etcd confirmed the lease (an
  // unknown lease is an error). `on_stop` is called once, on the client's callback thread, when
  // the keep-alive ends on its own: the lease expired or was revoked, the stream broke, or etcd
  // stopped answering for a whole TTL.
  common::Result<KeepAliveHandlePtr> KeepAlive(const common::Context& ctx, int64_t lease,
                                               StopCallback on_stop = nullptr);

  // Reports changes of the key (or prefix) to `on_events`, one call per batch etcd sends, on the
  // client's callback thread. Returns once etcd has created the watch, so every later change is
  // seen. A broken stream is reopened from the next unseen revision; the watch ends on its own
  // (calling `on_stop`) only when etcd cancels it, e.g. because the revision was compacted.
  common::Result<WatchHandlePtr> Watch(const common::Context& ctx, std::string_view key,
                                       WatchOptions options, WatchCallback on_events,
                                       StopCallback on_stop = nullptr);

  // Ends every keep-alive and watch of the client (without calling their stop callbacks) and
  // releases the connection. Later calls fail with kErrClientClosed; a second Close does
  // nothing. Must not be called from a client callback.
  common::Status Close();

  const std::vector<std::string>& Endpoints() const;

 private:
  explicit Client(std::shared_ptr<internal::Core> core);

  std::shared_ptr<internal::Core> core_;
};
using ClientSharedPtr = std::shared_ptr<Client>;

// The exclusive end of the key range of every key that starts with `prefix`: the prefix with its
// last byte below 0xff incremented and what follows dropped; "\0" (every key >= prefix) when no
// such byte exists, as for an empty prefix.
std::string PrefixRangeEnd(std::string_view prefix);

struct Connection {
  ClientSharedPtr client;
  std::function<void()> cleanup;  // closes the client; a failure is logged
};

// The client of the configured etcd and its clean-up. No endpoints fail with
// kErrNoAvailableEndpoints; a DialTimeout of 0 means 5 seconds.
common::Result<Connection> New(const service::config::EtcdSettings& settings);
// The same client without a clean-up, for short uses such as reading configuration documents.
common::Result<ClientSharedPtr> NewConn(const service::config::EtcdSettings& settings);

}  // namespace service::etcd
