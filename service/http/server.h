#pragma once

// Server: the HTTP/1.1 server on Boost.Beast. I/O threads accept, read and write; each parsed
// request runs its handler chain on the worker pool, because handlers block on outside calls
// (database, platform services, driver round trips). Keep-alive is supported; malformed
// requests get 400 and the connection is closed; bodies over the limit get 413.
//
// Lifetime: Listen() then Start(); Stop() stops accepting, waits up to its grace period for the
// requests in flight, then closes every connection and joins the threads. The router and the
// worker pool must outlive the server.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"

#include "service/executor/thread_pool.h"
#include "service/http/router.h"

namespace service::http {

struct ServerOptions {
  std::string host;                         // empty listens on every address
  int64_t port = 0;                         // 0 picks a free port
  std::chrono::seconds request_timeout{0};  // per-request deadline; 0 for none
  size_t io_threads = 2;
  size_t body_limit = 32 * 1024 * 1024;  // bytes
};

class Server {
 public:
  Server(Router& router, executor::ThreadPool& workers, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listener; fails with the cause when the address cannot be used.
  common::Status Listen();
  // The bound port (after Listen).
  int port() const;
  // The listen address as written in logs ("[::1]:8080" for IPv6 hosts).
  std::string address() const;
  // Starts the I/O threads.
  void Start();
  // Graceful stop; safe to call twice.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  // Connections open now (for the runtime endpoints).
  int64_t open_connections() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// host:port with IPv6 hosts in brackets.
std::string JoinHostPort(const std::string& host, int64_t port);

}  // namespace service::http
