#pragma once

// Service discovery for the platform client: the instances of a platform service, read from the
// registry where platform services announce themselves ("<prefix>/<name>/<id>" holding a JSON
// instance record) and kept current by a watch.
//
// Registry is the seam (EtcdRegistry in production); a Resolver follows one service name from
// Resolve until Close or destruction. Instances() may be called from any thread at once; updates
// arrive on the etcd client's callback thread.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

#include "service/etcd/client.h"
#include "service/logger/internal/mutex.h"

namespace platform {

using StringMap = std::map<std::string, std::string>;

// One reachable instance of a service.
struct Instance {
  std::string key;  // the registry key it came from
  std::string id;
  std::string name;
  StringMap metadata;
  std::string address;  // host:port of its first "grpc" endpoint
};
using InstanceList = std::vector<Instance>;
using InstanceListPtr = std::shared_ptr<const InstanceList>;

// Reads one registry value. nullopt with `skip_reason` set when the entry is to be skipped: not
// a JSON instance record, or without a "grpc" endpoint. An instance of another name is skipped
// silently (nullopt, empty reason).
std::optional<Instance> ParseInstance(std::string_view key, std::string_view value,
                                      std::string_view service_name, std::string* skip_reason);

// "host:port" of the first endpoint URL whose scheme is "grpc"; empty when there is none.
std::string FirstGrpcAddress(const std::vector<std::string>& endpoints);

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The current instances, in key order. Never null. When the last instance goes away the
  // previous list stays, so calls keep trying the addresses they knew.
  virtual InstanceListPtr Instances() const = 0;
  // Stops following the registry; Instances() keeps its last answer.
  virtual void Close() = 0;
};
using ResolverPtr = std::unique_ptr<Resolver>;

class Registry {
 public:
  virtual ~Registry() = default;
  // Starts following `service_name`; fails when the registry cannot be read or watched.
  virtual common::Result<ResolverPtr> Resolve(const std::string& service_name) = 0;
};

struct EtcdRegistrySettings {
  std::string prefix = "/microservices";  // key prefix of the instance records
  // Reading the current instances and starting the watch must both finish within this time.
  std::chrono::milliseconds start_timeout{10000};
};

// The registry in etcd. Holds the client, which must stay open while resolvers run.
class EtcdRegistry : public Registry {
 public:
  EtcdRegistry(service::etcd::ClientSharedPtr client, EtcdRegistrySettings settings);

  // Registry
  common::Result<ResolverPtr> Resolve(const std::string& service_name) override;

 private:
  service::etcd::ClientSharedPtr client_;
  EtcdRegistrySettings settings_;
};

}  // namespace platform
