/*
 * Works out how this instance names itself to others. It lists the machine's interface addresses,
 * keeps the routable unicast ones and picks one by interface order. It also formats host and port
 * into scheme URLs and reads ports back out of such URLs. AdvertiseHost uses the pick only for an
 * empty or wildcard configured host, and falls back to loopback when nothing qualifies. IPv6
 * literals are bracketed on the way out so they can be joined with a port.
 */
#include "service/app/endpoints.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace service::app {

namespace {
std::string Bracketed(const std::string& host) {
  if (host.find(':') != std::string::npos && (host.empty() || host.front() != '[')) {
    return "[" + host + "]";
  }
  return host;
}
}  // namespace

bool IsGlobalUnicast(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    // Converted to host byte order so that shifting off the low bits leaves the leading octets for
    // the prefix tests below.
    uint32_t a = ntohl(v4.s_addr);
    if (a == 0 || a == 0xFFFFFFFF) return false;  // unspecified, broadcast
    if ((a >> 24) == 127) return false;           // loopback
    if ((a >> 16) == 0xA9FE) return false;        // link-local 169.254/16
    if ((a >> 28) == 0xE) return false;           // multicast 224/4
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) ||
        IN6_IS_ADDR_MULTICAST(&v6)) {
      return false;
    }
    return true;
  }
  // Text that is neither an IPv4 nor an IPv6 literal counts as not global, e.g. a host name, a
  // bracketed address or empty text.
  return false;
}

std::optional<std::string> PickAdvertiseHost(std::vector<InterfaceAddress> addresses) {
  // Sorts by interface index, then IPv4 ahead of IPv6 within an interface. Stability keeps the
  // listing order among addresses of the same index and family, so the first qualifying address
  // wins deterministically.
  std::stable_sort(addresses.begin(), addresses.end(),
                   [](const InterfaceAddress& a, const InterfaceAddress& b) {
                     if (a.index != b.index) return a.index < b.index;
                     return !a.ipv6 && b.ipv6;
                   });
  for (const auto& a : addresses) {
    if (a.up && IsGlobalUnicast(a.address)) return a.ipv6 ? "[" + a.address + "]" : a.address;
  }
  return std::nullopt;
}

std::vector<InterfaceAddress> ListInterfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  // When the listing fails the result is empty, so PickAdvertiseHost returns nullopt and
  // AdvertiseHost falls back to 127.0.0.1.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw =
        family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    // Addresses that cannot be rendered as text are skipped; the buffer fits the longest IPv6
    // form.
    if (inet_ntop(family, raw, text, sizeof text) == nullptr) continue;
    // if_nametoindex yields 0 for a name it cannot resolve, which sorts such addresses first in
    // PickAdvertiseHost.
    out.push_back(
        {if_nametoindex(i->ifa_name), (i->ifa_flags & IFF_UP) != 0, family == AF_INET6, text});
  }
  // Must run after the loop, because the interface names and addresses read above live in this
  // list.
  freeifaddrs(list);
  return out;
}

std::string AdvertiseHost(const std::string& configured,
                          const std::vector<InterfaceAddress>& addresses) {
  // Only these exact spellings count as wildcards; any other configured host, a host name
  // included, is advertised as given.
  if (configured.empty() || configured == "0.0.0.0" || configured == "::" || configured == "[::]") {
    if (auto picked = PickAdvertiseHost(addresses)) return *picked;
    return "127.0.0.1";
  }
  return Bracketed(configured);
}

std::string EndpointURL(const std::string& scheme, const std::string& host, int64_t port) {
  return scheme + "://" + Bracketed(host) + ":" + std::to_string(port);
}

std::optional<int64_t> EndpointPort(const std::vector<std::string>& endpoints,
                                    const std::vector<std::string>& schemes) {
  for (const auto& url : endpoints) {
    auto sep = url.find("://");
    if (sep == std::string::npos) continue;
    std::string scheme = url.substr(0, sep);
    if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) continue;
    auto colon = url.rfind(':');
    if (colon == std::string::npos || colon < sep + 3) continue;
    try {
      // stoll reads the leading digits, so a trailing path is ignored. Text with no number throws,
      // and the loop moves on to the next endpoint.
      return std::stoll(url.substr(colon + 1));
    } catch (...) {
      continue;
    }
  }
  return std::nullopt;
}

}  // namespace service::app
