/*
 * Runs an HTTP/1.1 server. An acceptor on an Asio I/O context hands each connection to a Session,
 * which reads requests on its own strand, posts each parsed request to the worker pool for the
 * router, and writes the answer back on the strand. Impl, every Session and each queued handler
 * task share one Shared block through shared_ptr. It holds the options, the counters and the
 * session registry. Stop closes the acceptor, waits for in-flight requests and then for handler
 * tasks, closes the registered sessions, and only then stops and joins the I/O threads.
 */
#include "service/http/server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "service/logger/logger.h"

namespace service::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// A host that contains ':' and is not already bracketed is taken as an IPv6 literal. ("::1", 8080)
// gives "[::1]:8080", while ("[::1]", 8080) and ("localhost", 8080) are joined as they are.
std::string JoinHostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos && (host.empty() || host.front() != '[')) {
    return "[" + host + "]:" + std::to_string(port);
  }
  return host + ":" + std::to_string(port);
}

namespace {

// How long a stopping server waits beyond its grace for handlers still running.
constexpr std::chrono::seconds kHandlerDrain{5};

class Session;

// `open` counts live Session objects. `in_flight` counts requests from posting to the worker pool
// until their answer is back on the session's executor. `mu` guards `sessions`.
struct Shared {
  Shared(Router& r, executor::ThreadPool& w, ServerOptions o)
      : router(r), workers(w), options(std::move(o)) {}
  Router& router;
  executor::ThreadPool& workers;
  ServerOptions options;
  std::atomic<int64_t> open{0};
  std::atomic<int64_t> in_flight{0};
  // Handler tasks on the worker pool: each holds its session, whose socket belongs to the I/O
  // context, so the context must outlive every one of them.
  std::mutex handling_mu;
  std::condition_variable handling_cv;
  // Guarded by handling_mu. It drops only after a task has released its session, so zero means no
  // worker still holds a socket.
  int64_t handling = 0;
  void HandlerStarted() {
    std::lock_guard lock(handling_mu);
    ++handling;
  }
  void HandlerEnded() {
    {
      std::lock_guard lock(handling_mu);
      --handling;
    }
    handling_cv.notify_all();
  }
  // True when no handler task is left; false when `deadline` came first.
  bool WaitHandlers(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(handling_mu);
    return handling_cv.wait_until(lock, deadline, [this] { return handling == 0; });
  }
  std::mutex mu;
  // Weak references, so the registry does not keep sessions alive. owner_less orders them by
  // control block, which still works after a session has expired.
  std::set<std::weak_ptr<Session>, std::owner_less<std::weak_ptr<Session>>> sessions;
};

// One connection. Every callback captures shared_from_this, so the session lives as long as a
// pending operation, handler task or queued write refers to it. When the last reference drops, the
// destructor lowers `open`.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)) {}

  void Start() {
    shared_->open++;
    {
      std::lock_guard lock(shared_->mu);
      shared_->sessions.insert(weak_from_this());
    }
    // The socket was accepted onto its own strand, so dispatching there keeps every read, write
    // and shutdown of this session serialized.
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(); });
  }

  ~Session() { shared_->open--; }

  // Called from the thread running Stop, so the shutdown and close are posted to the session's
  // strand rather than touching the socket from here.
  void Close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.close();
    });
  }

 private:
  void Read() {
    // A Beast parser handles one message, so each request gets a fresh one. The buffer is kept, so
    // bytes already read past the previous request are parsed next. Headers are capped at 64 KiB
    // and bodies at body_limit.
    parser_.emplace();
    parser_->body_limit(shared_->options.body_limit);
    parser_->header_limit(64 * 1024);
    buffer_.reserve(8192);
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    // A peer close, a reset or a cancelled read ends the session with no answer.
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      return Shutdown();
    }
    // A body past body_limit gives 413 and any other read error gives 400. The answer is HTTP/1.1
    // with keep-alive off, so Write ends the session after sending it.
    if (ec) {
      // A request we cannot read: answer once and drop the connection.
      int status = ec == bhttp::error::body_limit ? 413 : 400;
      auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
          static_cast<bhttp::status>(status), 11);
      res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res->body() = status == 413 ? "request body too large" : "malformed request";
      res->keep_alive(false);
      res->prepare_payload();
      return Write(res);
    }
    // The parsed message is copied into the router's Request: the method, the target split by
    // ParseTarget, every header field, and the body moved out. The peer address is set only when
    // the socket can still report it.
    auto req = parser_->release();
    auto request = std::make_shared<Request>();
    request->method = std::string(req.method_string());
    ParseTarget(std::string_view(req.target().data(), req.target().size()), *request);
    for (const auto& field : req) {
      request->headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    request->body = std::move(req.body());
    beast::error_code addr_ec;
    auto remote = stream_.socket().remote_endpoint(addr_ec);
    if (!addr_ec)
      request->remote_address = JoinHostPort(remote.address().to_string(), remote.port());
    bool keep_alive = req.keep_alive();
    unsigned version = req.version();

    // Both counts go up before posting, so Stop cannot see zero while the task waits in the queue.
    // If the pool refuses the task, they are lowered again and the connection is shut down without
    // an answer.
    shared_->in_flight++;
    shared_->HandlerStarted();
    auto self = shared_from_this();
    bool posted = shared_->workers.Post([self, request, keep_alive, version]() mutable {
      self->Handle(request, keep_alive, version);
      // The shared block is copied out because `self` is dropped before HandlerEnded. The handler
      // count falls only once this worker no longer holds the session, which WaitHandlers relies
      // on.
      auto shared = self->shared_;
      self.reset();  // may end the session, which needs the I/O context
      shared->HandlerEnded();
    });
    if (!posted) {
      shared_->in_flight--;
      shared_->HandlerEnded();
      Shutdown();
    }
  }

  // Runs on a worker thread.
  void Handle(const std::shared_ptr<Request>& request, bool keep_alive, unsigned version) {
    Response response;
    common::Context context;
    // A nonzero request_timeout becomes a deadline on the handler's context; zero leaves the
    // context without one.
    if (shared_->options.request_timeout.count() > 0) {
      context = context.WithTimeout(shared_->options.request_timeout);
    }
    Ctx ctx(*request, response, std::move(context));
    try {
      shared_->router.Serve(ctx);
    } catch (const std::exception& e) {
      // The recovery middleware answers thrown faults; this only guards a chain without it.
      logger::Errorf("[panic]: %s", e.what());
      // A thrown fault discards whatever the handler had set and answers 500 with an empty body.
      response = Response{};
      response.status = 500;
    } catch (...) {
      logger::Errorf("[panic]: unknown fault");
      response = Response{};
      response.status = 500;
    }
    // The reply keeps the request's HTTP version and keep-alive choice; prepare_payload sets the
    // length headers from the body.
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(response.status), version);
    for (const auto& [name, value] : response.headers.entries()) res->insert(name, value);
    res->body() = std::move(response.body);
    res->keep_alive(keep_alive);
    res->prepare_payload();
    // The write happens back on the session's strand, and in_flight drops there, once the answer
    // has left the worker.
    asio::post(stream_.get_executor(), [self = shared_from_this(), res] {
      self->shared_->in_flight--;
      self->Write(res);
    });
  }

  // `res` is captured in the completion so the message stays alive until the write finishes. After
  // a failed write, or an answer without keep-alive, the session shuts down; otherwise it reads
  // the next request.
  void Write(const std::shared_ptr<bhttp::response<bhttp::string_body>>& res) {
    bhttp::async_write(stream_, *res,
                       [self = shared_from_this(), res](beast::error_code ec, size_t) {
                         if (ec || !res->keep_alive()) return self->Shutdown();
                         self->Read();
                       });
  }

  // Only the sending side is shut down. The session leaves the registry so Stop no longer closes
  // it, and the object goes when its last reference drops.
  void Shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::lock_guard lock(shared_->mu);
    shared_->sessions.erase(weak_from_this());
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace

// Member order matters: ioc_ is built from shared_'s options and acceptor_ on ioc_, and
// destruction runs in reverse.
class Server::Impl {
 public:
  Impl(Router& router, executor::ThreadPool& workers, ServerOptions options)
      : shared_(std::make_shared<Shared>(router, workers, std::move(options))),
        ioc_(std::make_unique<asio::io_context>(static_cast<int>(shared_->options.io_threads))),
        acceptor_(*ioc_) {}

  ~Impl() {
    // The deadline is now, so this only checks the count without waiting. Server's destructor has
    // already run Stop, which did the waiting.
    if (!shared_->WaitHandlers(std::chrono::steady_clock::now())) {
      // A handler that ignored its deadline still holds a session; destroying the context under
      // it would corrupt memory, so the context is left to the process's exit.
      logger::Errorf("http server: %d handlers still running at exit; I/O context left open",
                     static_cast<long long>(shared_->handling));
      (void)ioc_.release();
    }
  }

  common::Status Listen() {
    beast::error_code ec;
    std::string host = shared_->options.host;
    // A bracketed host such as "[::1]" is unbracketed for make_address; an empty host binds the
    // IPv6 any address.
    if (!host.empty() && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    asio::ip::address address = host.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                             : asio::ip::make_address(host, ec);
    if (ec)
      return common::Errorf("listen %s: invalid host: %s", shared_->options.host, ec.message());
    tcp::endpoint endpoint(address, static_cast<unsigned short>(shared_->options.port));
    acceptor_.open(endpoint.protocol(), ec);
    // Only for the empty host is the IPv6 socket made dual-stack, so it also takes IPv4. Each step
    // runs only if the earlier ones succeeded, and the first error is reported with the host as
    // configured.
    if (!ec && address.is_v6() && host.empty()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return common::Errorf("listen tcp %s: %s",
                            JoinHostPort(shared_->options.host, shared_->options.port),
                            ec.message());
    }
    // Read back from the socket so that a configured port of 0 reports the port the system picked.
    port_ = acceptor_.local_endpoint().port();
    return common::OkStatus();
  }

  void Start() {
    // The first accept is queued before the threads start so the context has work; otherwise run()
    // would return at once.
    Accept();
    for (size_t i = 0; i < shared_->options.io_threads; ++i) {
      threads_.emplace_back([this] {
        try {
          ioc_->run();
        } catch (const std::exception& e) {
          logger::Errorf("http server I/O thread failed: %s", e.what());
        }
      });
    }
  }

  void Stop(std::chrono::milliseconds grace) {
    // Only the first call proceeds; later ones, including the one from Server's destructor, return
    // at once.
    if (stopped_.exchange(true)) return;
    // The acceptor is used by the I/O threads, so it is closed on the context. Accept does not
    // re-arm after that.
    asio::post(*ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
    });
    auto deadline = std::chrono::steady_clock::now() + grace;
    // Polls every 10 ms until no request is in flight or the grace period is spent.
    while (shared_->in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Handlers past the grace still run to their end (their contexts carry the request
    // deadline); their answers are dropped, but the sessions they hold must end before the
    // I/O context does.
    shared_->WaitHandlers(std::max(deadline, std::chrono::steady_clock::now() + kHandlerDrain));
    // With a 10 s grace, the handler wait above ends at the grace deadline, or 5 s from now if
    // that is later; with grace 0 it waits up to 5 s. Sessions are copied out under the lock so
    // that it is held only while collecting.
    std::vector<std::shared_ptr<Session>> sessions;
    {
      std::lock_guard lock(shared_->mu);
      for (auto& weak : shared_->sessions) {
        if (auto s = weak.lock()) sessions.push_back(std::move(s));
      }
    }
    for (auto& s : sessions) s->Close();
    sessions.clear();
    // The threads return from run() once the context stops and are then joined.
    ioc_->stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  int port() const { return port_; }
  const ServerOptions& options() const { return shared_->options; }
  int64_t open() const { return shared_->open.load(); }

 private:
  void Accept() {
    // Each accepted socket gets its own strand for Session's operations. Accept re-arms after
    // every result except cancellation or a closed acceptor, so other accept errors are logged and
    // accepting goes on.
    acceptor_.async_accept(asio::make_strand(*ioc_),
                           [this](beast::error_code ec, tcp::socket socket) {
                             if (ec) {
                               if (ec == asio::error::operation_aborted || !acceptor_.is_open())
                                 return;
                               logger::Warnf("http accept: %s", ec.message());
                             } else {
                               beast::error_code nodelay_ec;
                               // Nagle is turned off so small responses are not held back; a
                               // failure to set it is ignored.
                               socket.set_option(tcp::no_delay(true), nodelay_ec);
                               std::make_shared<Session>(std::move(socket), shared_)->Start();
                             }
                             Accept();
                           });
  }

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<asio::io_context> ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
  int port_ = 0;
};

Server::Server(Router& router, executor::ThreadPool& workers, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, workers, std::move(options))) {}

// Stop with no grace: in-flight requests are not waited for, but handler tasks still get up to
// kHandlerDrain.
Server::~Server() { Stop(std::chrono::milliseconds(0)); }

common::Status Server::Listen() { return impl_->Listen(); }
int Server::port() const { return impl_->port(); }
std::string Server::address() const { return JoinHostPort(impl_->options().host, impl_->port()); }
void Server::Start() { impl_->Start(); }
void Server::Stop(std::chrono::milliseconds grace) { impl_->Stop(grace); }
int64_t Server::open_connections() const { return impl_->open(); }

}  // namespace service::http
