/*
 * Validates the configured etcd endpoints and turns them into one gRPC channel target. Each
 * endpoint is reduced to host:port; only an http scheme or no scheme is accepted. A single
 * endpoint is handed to gRPC's DNS resolver. Several are resolved once here, and their addresses
 * are listed as an ipv4 target, or ipv6 when no IPv4 address is found.
 */
#include "service/etcd/internal/target.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <memory>

#include "service/logger/logger.h"

namespace service::etcd::internal {
namespace {

// Splits "host:port" / "[v6]:port"; false when either part is missing or the port is no number.
bool SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  size_t colon;
  // Bracketed form: the host lies inside the brackets, and ":" must follow the closing bracket,
  // e.g. "[::1]:2379" gives "::1" and "2379".
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') {
      return false;
    }
    *host = std::string(hp.substr(1, close - 1));
    colon = close + 1;
  } else {
    // The last colon separates the port; an unbracketed IPv6 host such as "::1:2379" is rejected
    // below.
    colon = hp.rfind(':');
    if (colon == std::string_view::npos) return false;
    *host = std::string(hp.substr(0, colon));
    if (host->find(':') != std::string::npos) return false;  // a bare IPv6 address
  }
  *port = std::string(hp.substr(colon + 1));
  if (host->empty() || port->empty()) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
  // The whole port must parse, and 1 to 65535 only: "80x" and "0" fail.
  return ec == std::errc() && end == port->data() + port->size() && value > 0 && value <= 65535;
}

std::string JoinList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

}  // namespace

common::Result<std::string> NormalizeEndpoint(std::string_view endpoint) {
  std::string_view rest = endpoint;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    if (rest.substr(0, scheme) != "http") {
      return common::Errorf("etcdclient: unsupported endpoint %s (only plaintext http)", endpoint);
    }
    rest.remove_prefix(scheme + 3);
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string host, port;
  if (!SplitHostPort(rest, &host, &port)) {
    return common::Errorf("etcdclient: invalid endpoint %s (want host:port)", endpoint);
  }
  return std::string(rest);
}

common::Result<std::string> ChannelTarget(const std::vector<std::string>& endpoints) {
  std::vector<std::string> normalized;
  for (const auto& e : endpoints) {
    // The first invalid endpoint fails the whole list.
    SVC_ASSIGN_OR_RETURN(auto hp, NormalizeEndpoint(e));
    normalized.push_back(std::move(hp));
  }
  if (normalized.empty()) return common::PlainError("etcdclient: no available endpoints");
  if (normalized.size() == 1) return "dns:///" + normalized.front();

  std::vector<std::string> v4, v6;
  for (const auto& hp : normalized) {
    std::string host, port;
    // The endpoint was already checked by NormalizeEndpoint, so the result is not checked again.
    SplitHostPort(hp, &host, &port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Addresses are fixed now; later DNS changes do not reach this target.
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
      // One unknown name must not hide the endpoints that do resolve.
      service::logger::Warnf("etcd endpoint %s not resolved: %s", hp, gai_strerror(rc));
      continue;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
    // Every returned address is kept, duplicates included.
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      if (a->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        v4.push_back(std::string(text) + ":" + port);
      } else if (a->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        v6.push_back("[" + std::string(text) + "]:" + port);
      }
    }
  }
  const auto& list = v4.empty() ? v6 : v4;
  if (list.empty()) {
    return common::Errorf("etcdclient: none of the endpoints %v resolves to an address",
                          JoinList(normalized));
  }
  std::string target = v4.empty() ? "ipv6:" : "ipv4:";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) target += ",";
    target += list[i];
  }
  return target;
}

}  // namespace service::etcd::internal
