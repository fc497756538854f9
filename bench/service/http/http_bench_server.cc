// Serves one small GET answer for load generators, either through the project's HTTP server with
// the host's middleware chain (--mode router) or through a bare Boost.Beast server with no router
// and no middleware (--mode beast), so the cost of our layer can be read off as a ratio.
//
//   http_bench_server --mode router|beast [--port P] [--io-threads N] [--workers N]
//
// Prints "listening on PORT" once ready and serves until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "service/config/config.h"
#include "service/executor/thread_pool.h"
#include "service/http/middleware.h"
#include "service/http/respond.h"
#include "service/http/router.h"
#include "service/http/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Both modes serve this path. The beast mode compares the whole request target, so a query string
// gets a 404 there.
constexpr const char* kPath = "/driver/bench/ping";
constexpr const char* kBody = R"({"status":"OK"})";
constexpr const char* kContentType = "application/json; charset=utf-8";

// workers is used only by router mode. In beast mode, a port of 0 lets the system pick a free
// port, and the printed port reports which one.
struct Options {
  std::string mode;
  int port = 0;
  size_t io_threads = 2;
  size_t workers = 2;
};

// Stands in for the token middleware: reads the header and lets requests without one through,
// so the chain has the same length without depending on the auth module.
service::http::Handler StandInTokenMiddleware() {
  // Requests with no Authorization header pass. A header starting with "Bearer " passes too.
  // Anything else, such as "Basic x", gets a 401 and the chain stops, because Next is never
  // called.
  return [](service::http::Ctx& c) {
    std::string token = c.Header("Authorization");
    // rfind with position 0 only matches at the start, so this is a prefix test.
    if (!token.empty() && token.rfind("Bearer ", 0) != 0) {
      c.Write(401, "text/plain", "bad token");
      return;
    }
    c.Next();
  };
}

// sigwait only receives these signals because main blocks them first. If they were unblocked,
// their default action would end the process before any Stop call.
void WaitForSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
}

int RunRouter(const Options& options) {
  using namespace service::http;  // NOLINT: a small program
  Router router;
  // Middleware runs in the order it is added: trace, recovery, CORS, token and gzip, then the
  // route.
  router.Use(TraceMiddleware("/driver"));
  router.Use(RecoveryMiddleware());
  service::config::CORSConfig cors;
  cors.Enable = true;
  cors.AllowOrigins = {"*"};
  cors.AllowMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  cors.AllowHeaders = {"*"};
  router.Use(CorsMiddleware(cors));
  router.Use(StandInTokenMiddleware());
  service::config::GZIPConfig gzip;
  gzip.Enable = true;
  router.Use(GzipMiddleware(gzip));
  router.NoRoute(NoRouteHandler());
  router.GET(kPath, [](Ctx& c) { c.Write(200, kContentType, kBody); });

  service::executor::ThreadPool workers("bench-http", options.workers);
  ServerOptions server_options;
  server_options.host = "127.0.0.1";
  server_options.port = options.port;
  server_options.io_threads = options.io_threads;
  Server server(router, workers, server_options);
  if (auto s = server.Listen(); !s.ok()) {
    std::cerr << "listen: " << s.error().Error() << "\n";
    return 1;
  }
  server.Start();
  std::cout << "listening on " << server.port() << std::endl;
  WaitForSignal();
  // The server stops first and the worker pool it was given stops after it, the reverse of the
  // order they were built.
  server.Stop(std::chrono::seconds(2));
  workers.Stop();
  return 0;
}

// The bare server: one session per connection, read, answer, repeat.
class BareSession : public std::enable_shared_from_this<BareSession> {
 public:
  // Each async handler captures shared_from_this. Once a chain ends without starting another
  // operation, nothing holds the session and it is destroyed.
  explicit BareSession(tcp::socket socket) : stream_(std::move(socket)) {}
  void Read() {
    // The request is reset before every read because the parser fills a message rather than
    // replacing it. buffer_ is kept, so bytes already read for the next request are not lost.
    req_ = {};
    bhttp::async_read(stream_, buffer_, req_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->Answer();
                      });
  }

 private:
  void Answer() {
    res_ = {};
    res_.version(req_.version());
    res_.keep_alive(req_.keep_alive());
    if (req_.method() == bhttp::verb::get && req_.target() == kPath) {
      res_.result(bhttp::status::ok);
      res_.set(bhttp::field::content_type, kContentType);
      res_.body() = kBody;
    } else {
      res_.result(bhttp::status::not_found);
    }
    // prepare_payload sets Content-Length from the body, which keep-alive clients need in order to
    // find where the answer ends.
    res_.prepare_payload();
    bhttp::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      // The loop reads again only after a successful write on a keep-alive connection.
      if (ec || !self->res_.keep_alive()) return self->Close();
      self->Read();
    });
  }
  // This only shuts down the sending side and ignores errors. The socket closes when the session
  // is destroyed.
  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bhttp::request<bhttp::string_body> req_;
  bhttp::response<bhttp::string_body> res_;
};

class BareServer {
 public:
  BareServer(asio::io_context& ioc, tcp::acceptor& acceptor) : ioc_(ioc), acceptor_(acceptor) {}
  void Accept() {
    // Each connection gets its own strand, so one session's handlers never run at the same time on
    // different io threads.
    acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      // operation_aborted ends the accept loop. Any other error skips that connection and
      // accepting continues.
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        beast::error_code ignored;
        // Disabling Nagle's algorithm sends each small answer at once. A failure to set the option
        // is ignored.
        s.set_option(tcp::no_delay(true), ignored);
        std::make_shared<BareSession>(std::move(s))->Read();
      }
      Accept();
    });
  }

 private:
  asio::io_context& ioc_;
  tcp::acceptor& acceptor_;
};

int RunBeast(const Options& options) {
  asio::io_context ioc(static_cast<int>(options.io_threads));
  tcp::acceptor acceptor(ioc);
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                         static_cast<unsigned short>(options.port));
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the previous ones succeeded, so the first error is the one reported.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "listen: " << ec.message() << "\n";
    return 1;
  }
  BareServer server(ioc, acceptor);
  server.Accept();
  std::vector<std::thread> threads;
  // Accept was queued before these threads start, so run has work and does not return at once.
  for (size_t i = 0; i < options.io_threads; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  std::cout << "listening on " << acceptor.local_endpoint().port() << std::endl;
  WaitForSignal();
  // stop makes run return on every thread, and sessions still pending are abandoned.
  ioc.stop();
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Flags are read in pairs, so a trailing flag without a value is ignored. A non-numeric count
  // parses as 0 and is raised to 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--mode") {
      options.mode = value;
    } else if (flag == "--port") {
      options.port = std::atoi(value.c_str());
    } else if (flag == "--io-threads") {
      options.io_threads = static_cast<size_t>(std::max(1, std::atoi(value.c_str())));
    } else if (flag == "--workers") {
      options.workers = static_cast<size_t>(std::max(1, std::atoi(value.c_str())));
    } else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // An empty or unknown mode falls through to the usage line and exit code 2.
  if (options.mode == "router") return RunRouter(options);
  if (options.mode == "beast") return RunBeast(options);
  std::cerr << "usage: http_bench_server --mode router|beast [--port P] [--io-threads N] "
               "[--workers N]\n";
  return 2;
}
