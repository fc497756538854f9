/*
 * Serves the simulated operations backend over HTTP/1.1 with plain blocking sockets: one thread
 * polls the listening socket and starts a thread per accepted connection. Handle records every
 * request, checks its signature, then answers from a per-route script when one is set, else from
 * the built-in routes. Drivers, service info, install records, scripts and the request log are
 * shared under one mutex, so tests can set state and read requests while connections run. Stop
 * sets the stopping flag, shuts down open sockets, then joins the accept thread before the
 * connection threads.
 */
#include "tools/ops_sim/ops_server.h"

#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/json.h"

#include "service/http/message.h"

namespace ops_sim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

// Splits on & and =, decoding both sides; a pair without = maps to an empty value and a repeated
// key keeps its last value, so "a=1&b&a=2" gives a=2 and b empty.
std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    out[service::http::PercentDecode(pair.substr(0, eq), true)] =
        eq == std::string_view::npos ? "" : service::http::PercentDecode(pair.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string ErrorBody(int code, const std::string& message) {
  return common::json::Encode(json{{"error", {{"code", code}, {"message", message}}}});
}

}  // namespace

// Decodes a PEM RSA public key with the OpenSSL decoder and verifies `signature` as raw bytes over
// `text` with SHA-512. Any decoding or setup failure returns false rather than an error.
bool VerifySignature(const std::string& public_key_pem, const std::string& text,
                     const std::string& signature) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr,
                                    nullptr),
      &OSSL_DECODER_CTX_free);
  const auto* data = reinterpret_cast<const unsigned char*>(public_key_pem.data());
  size_t size = public_key_pem.size();
  if (!decoder || OSSL_DECODER_from_data(decoder.get(), &data, &size) != 1 || raw == nullptr) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha512(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(text.data()),
                          text.size()) == 1;
}

// Every field after `mu` is guarded by it; the fields above it are set before the accept thread
// starts and only read afterwards.
class OpsServer::Impl {
 public:
  Options options;
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  int port = 0;
  std::thread accept_thread;

  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::vector<std::thread> connections;
  std::vector<int> open_sockets;
  json drivers = json::array();
  json service_info = {{"runEnv", "docker"}, {"services", json::array()}};
  std::map<std::string, json> install_infos;
  std::map<std::string, RouteScript> scripts;
  std::vector<RecordedRequest> requests;
  int installs = 0;

  void AcceptLoop() {
    int fd = acceptor->native_handle();
    while (true) {
      {
        std::lock_guard lock(mu);
        if (stopping) return;
      }
      // Polling with a 50 ms timeout bounds how long Stop waits for this loop to see the stopping
      // flag.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor->accept(socket, ec);
      if (ec) continue;
      std::lock_guard lock(mu);
      // Checked again under the lock, so no connection thread is added once Stop has set the flag
      // and may be collecting the threads.
      if (stopping) return;
      open_sockets.push_back(socket.native_handle());
      connections.emplace_back(
          [this, s = std::make_shared<tcp::socket>(std::move(socket))] { Serve(*s); });
    }
  }

  // Answers requests on one connection until an error, end of stream, or a request without
  // keep-alive; Stop's shutdown makes a blocked read fail and ends the loop.
  void Serve(tcp::socket& socket) {
    beast::flat_buffer buffer;
    while (true) {
      http::request<http::string_body> request;
      beast::error_code ec;
      http::read(socket, buffer, request, ec);
      if (ec) break;
      auto response = Handle(request);
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      http::write(socket, response, ec);
      if (ec || !request.keep_alive()) break;
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    // The descriptor is removed under the lock before the socket closes, so Stop never shuts down
    // a descriptor number the system has already reused.
    std::lock_guard lock(mu);
    std::erase(open_sockets, socket.native_handle());
  }

  http::response<http::string_body> Answer(int status, std::string body,
                                           const std::string& content_type, unsigned version) {
    http::response<http::string_body> response{static_cast<http::status>(status), version};
    if (!content_type.empty()) response.set(http::field::content_type, content_type);
    response.body() = std::move(body);
    return response;
  }

  http::response<http::string_body> Handle(const http::request<http::string_body>& request) {
    std::string_view target(request.target().data(), request.target().size());
    auto qpos = target.find('?');
    RecordedRequest record;
    record.method = std::string(request.method_string());
    record.path = std::string(target.substr(0, qpos));
    record.query = qpos == std::string_view::npos ? decltype(record.query)()
                                                  : ParseQuery(target.substr(qpos + 1));
    record.body = request.body();
    // Valid only when the plainText parameter equals the configured text and the signature
    // parameter verifies over it.
    record.signature_ok = record.query["plainText"] == options.plain_text &&
                          VerifySignature(options.public_key_pem, record.query["plainText"],
                                          record.query["signature"]);

    const std::string& path = record.path;
    std::string param;
    // Unmatched method and path pairs leave the route empty and get a 404 below.
    if (record.method == "GET" && path == "/api/backend/driver") {
      record.route = kRouteDrivers;
    } else if (record.method == "GET" && path.starts_with("/api/backend/installInfo/")) {
      record.route = kRouteInstallInfo;
      param = service::http::PercentDecode(
          path.substr(std::string_view("/api/backend/installInfo/").size()), false);
    } else if (record.method == "POST" && path == "/api/backend/driver/install") {
      record.route = kRouteInstall;
    } else if (record.method == "GET" && path == "/api/backend/service") {
      record.route = kRouteService;
    } else if (record.method == "DELETE" && path.starts_with("/api/backend/driver/")) {
      record.route = kRouteRemove;
      param = service::http::PercentDecode(
          path.substr(std::string_view("/api/backend/driver/").size()), false);
    }

    std::optional<RouteScript> script;
    bool signature_ok = record.signature_ok;
    std::string route = record.route;
    {
      std::lock_guard lock(mu);
      requests.push_back(std::move(record));
      auto it = scripts.find(route);
      if (it != scripts.end()) {
        script = it->second;
        // A positive `times` counts the scripted answers down and drops the script after the last
        // one; other values keep it until ClearScripts.
        if (it->second.times > 0 && --it->second.times == 0) scripts.erase(it);
      }
    }
    unsigned version = request.version();
    if (script) {
      std::unique_lock lock(mu);
      // Scripted answers take precedence over the 404 and signature checks. The delay releases the
      // lock while waiting and ends early once Stop sets the stopping flag.
      stop_cv.wait_for(lock, script->delay, [this] { return stopping; });
      return Answer(script->status, script->body, script->content_type, version);
    }
    if (route.empty()) return Answer(404, ErrorBody(404, "not found"), "application/json", version);
    if (!signature_ok) {
      return Answer(401, ErrorBody(401, "签名校验失败"), "application/json", version);
    }

    std::lock_guard lock(mu);
    if (route == kRouteDrivers) {
      return Answer(200, common::json::Encode(drivers), "application/json", version);
    }
    if (route == kRouteInstallInfo) {
      auto it = install_infos.find(param);
      if (it == install_infos.end()) {
        return Answer(404, ErrorBody(404, "安装任务不存在"), "application/json", version);
      }
      return Answer(200, common::json::Encode(it->second), "application/json", version);
    }
    if (route == kRouteInstall) {
      json body = json::parse(request.body(), nullptr, false);
      if (!body.is_object()) {
        return Answer(400, ErrorBody(400, "请求体错误"), "application/json", version);
      }
      // Ids count up from install-1 for the server's lifetime; the new record starts at progress 0
      // with the url from the body, or empty.
      std::string id = "install-" + std::to_string(++installs);
      install_infos[id] = {{"id", id},
                           {"download", {{"progress", 0}, {"url", body.value("url", "")}}}};
      return Answer(200, common::json::Encode(json{{"id", id}}), "application/json", version);
    }
    if (route == kRouteService) {
      return Answer(200, common::json::Encode(service_info), "application/json", version);
    }
    // Removal: the deployment goes from the service states.
    auto& services = service_info["services"];
    // Removes only the first service whose name matches; the answer is 200 with an empty body even
    // when none matched.
    for (auto it = services.begin(); it != services.end(); ++it) {
      if (it->value("name", "") == param) {
        services.erase(it);
        break;
      }
    }
    return Answer(200, "", "", version);
  }
};

OpsServer::OpsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OpsServer::~OpsServer() { Stop(); }

// Binds and listens at once, so a port in use fails here; the bound port is read back, which
// resolves port 0.
common::Result<std::unique_ptr<OpsServer>> OpsServer::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  try {
    tcp::endpoint endpoint(asio::ip::make_address(impl->options.host),
                           static_cast<unsigned short>(impl->options.port));
    impl->acceptor = std::make_unique<tcp::acceptor>(impl->io, endpoint);
    impl->port = impl->acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    return common::PlainError(std::string("ops simulator: cannot listen: ") + e.what());
  }
  // The thread keeps a plain pointer; moving the unique_ptr into OpsServer does not move the Impl,
  // and Stop joins the thread before the Impl is destroyed.
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<OpsServer>(new OpsServer(std::move(impl)));
}

int OpsServer::port() const { return impl_->port; }

std::string OpsServer::host_port() const {
  return impl_->options.host + ":" + std::to_string(impl_->port);
}

void OpsServer::SetDrivers(json drivers) {
  std::lock_guard lock(impl_->mu);
  impl_->drivers = std::move(drivers);
}

void OpsServer::SetServiceInfo(json info) {
  std::lock_guard lock(impl_->mu);
  impl_->service_info = std::move(info);
}

void OpsServer::SetInstallInfo(const std::string& id, json info) {
  std::lock_guard lock(impl_->mu);
  impl_->install_infos[id] = std::move(info);
}

void OpsServer::Script(const std::string& route, RouteScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[route] = std::move(script);
}

void OpsServer::ClearScripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

std::vector<RecordedRequest> OpsServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void OpsServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// Returns at once on later calls. The accept thread is joined before the connection list is taken,
// so no thread can be added after the swap; the acceptor is closed last.
void OpsServer::Stop() {
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Unblocks connection threads waiting in a read; the sockets close in their own threads.
    for (int fd : impl_->open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stop_cv.notify_all();
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mu);
    connections.swap(impl_->connections);
  }
  for (auto& t : connections) t.join();
  beast::error_code ignored;
  impl_->acceptor->close(ignored);
}

}  // namespace ops_sim
