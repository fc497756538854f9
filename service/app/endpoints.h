#pragma once

// Advertised endpoints: the URLs under which other services reach this instance.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace service::app {

// One network address of an interface, as the advertising rule needs it.
struct InterfaceAddress {
  unsigned index = 0;  // interface number; lower comes first
  bool up = false;
  bool ipv6 = false;
  std::string address;  // without brackets
};

// True for global-unicast addresses (not loopback, link-local, multicast or unspecified).
bool IsGlobalUnicast(const std::string& address);

// The first global-unicast address of the lowest-numbered interface that is up, IPv4 before the
// interface's IPv6 addresses; IPv6 in brackets. Nullopt when there is none.
std::optional<std::string> PickAdvertiseHost(std::vector<InterfaceAddress> addresses);

// The machine's interface addresses.
std::vector<InterfaceAddress> ListInterfaceAddresses();

// The host to advertise for a configured listen host: itself, or for an empty or wildcard host
// ("0.0.0.0", "::", "[::]") the picked address. IPv6 hosts are bracketed.
std::string AdvertiseHost(const std::string& configured,
                          const std::vector<InterfaceAddress>& addresses);

// scheme://host:port with an IPv6 host in brackets.
std::string EndpointURL(const std::string& scheme, const std::string& host, int64_t port);

// The port of the first endpoint whose scheme is one of `schemes`, or nullopt.
std::optional<int64_t> EndpointPort(const std::vector<std::string>& endpoints,
                                    const std::vector<std::string>& schemes);

}  // namespace service::app
