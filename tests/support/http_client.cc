/*
 * Blocking HTTP helpers for tests, built on Boost.Beast and Asio, each call using a fresh
 * io_context and one TCP connection. HttpDo sends a single HTTP/1.1 request and parses one
 * response into an HttpReply. It stores header names lower-cased, so Header can look them up
 * regardless of case. HttpRaw writes arbitrary bytes and collects whatever comes back until a read
 * fails.
 */
#include "tests/support/http_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

std::string HttpReply::Header(const std::string& name) const {
  // Stored names are lower-cased by HttpDo, so the lookup lower-cases as well; a missing header
  // yields an empty string.
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  auto it = headers.find(lower);
  return it == headers.end() ? std::string() : it->second;
}

HttpReply HttpDo(int port, const std::string& method, const std::string& target,
                 const std::string& body,
                 const std::vector<std::pair<std::string, std::string>>& headers,
                 const std::string& host) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(
      asio::ip::tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port)));
  // The version argument 11 selects HTTP/1.1.
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  // string_to_verb knows only standard method names, so any other name, for example "PURGE2", is
  // sent as written through method_string.
  if (req.method() == http::verb::unknown) req.method_string(method);
  // Host is set before the caller's headers, so a caller-supplied Host replaces it.
  req.set(http::field::host, host);
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  struct timeval tv {
    30, 0
  };
  // The synchronous read below blocks on the socket, so a 30 s receive timeout keeps a silent
  // server from hanging the test.
  setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The body limit is raised to 256 MiB so that large test bodies are not rejected while parsing.
  parser.body_limit(256 * 1024 * 1024);
  http::read(stream, buffer, parser);
  auto res = parser.release();
  HttpReply reply;
  reply.status = static_cast<int>(res.result_int());
  // A repeated header keeps only its last value, because the map is keyed by name.
  for (const auto& f : res) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    reply.headers[name] = std::string(f.value());
  }
  reply.body = res.body();
  beast::error_code ec;
  // A shutdown error is ignored, since the reply is already complete.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  return reply;
}

std::string HttpRaw(int port, const std::string& bytes) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(5));
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(port)));
  // Sync reads ignore the stream's expiry; bound them with a socket receive timeout.
  struct timeval tv {
    5, 0
  };
  setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  asio::write(stream.socket(), asio::buffer(bytes));
  std::string out;
  char buf[4096];
  beast::error_code ec;
  for (;;) {
    // Bytes returned by the failing call are appended before the loop stops. The loop ends on any
    // error, including end of stream when the server closes and the receive timeout.
    size_t n = stream.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

}  // namespace testsupport
