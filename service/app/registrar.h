#pragma once

// Registrar: keeps this service's instances in the etcd registry, where the platform's services
// find each other. Each instance is a JSON record under "/microservices/<name>/<id>" attached to
// a 15-second lease kept alive in the background; when a keep-alive stops (lease lost, etcd
// unreachable), the instance is registered again under a new lease, without limit, each attempt
// bounded by 3 seconds and followed after a failure by a random pause of 1 to 2^n seconds.
//
// Thread-safe. The etcd client must outlive the registrar; Deregister (or destruction) stops
// every background activity.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "common/result.h"

#include "service/config/config.h"
#include "service/etcd/client.h"

namespace service::app {

struct ServiceInstance {
  std::string id;
  std::string name;
  std::string version;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> endpoints;
  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("id", &ServiceInstance::id),
                      common::json::Field("name", &ServiceInstance::name),
                      common::json::Field("version", &ServiceInstance::version),
                      common::json::Field("metadata", &ServiceInstance::metadata),
                      common::json::Field("endpoints", &ServiceInstance::endpoints));
};

inline constexpr const char* kRegistryPrefix = "/microservices/";

std::string InstanceKey(const ServiceInstance& instance);

struct RegistrarOptions {
  std::chrono::seconds lease_ttl{15};
  std::chrono::milliseconds attempt_timeout{3000};
  // Largest exponent of the random back-off (1 .. 2^n seconds); keeps pauses bounded.
  int max_backoff_exponent = 6;
  std::chrono::milliseconds backoff_unit{1000};
};

class Registrar {
 public:
  Registrar(etcd::ClientSharedPtr client, std::vector<config::EndpointConfig> extra_hosts,
            RegistrarOptions options = {});
  ~Registrar();
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  // Registers the primary instance, then one instance per extra host with a non-empty Host (a
  // random id, the extra host's metadata, the primary's HTTP and gRPC ports). The first failure
  // ends the call.
  common::Status Register(const common::Context& ctx, const ServiceInstance& primary);
  // Deletes the primary instance's key and stops every keep-alive; the extra instances lapse
  // with their leases.
  common::Status Deregister(const common::Context& ctx);

  // The instances registered so far (for tests and logs).
  std::vector<ServiceInstance> Instances() const;

 private:
  struct Entry;
  common::Status Put(const common::Context& ctx, const std::shared_ptr<Entry>& entry);
  void Reregister();

  etcd::ClientSharedPtr client_;
  std::vector<config::EndpointConfig> extra_hosts_;
  RegistrarOptions options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::deque<std::shared_ptr<Entry>> lost_;  // keep-alives that stopped, waiting for a new lease
  std::string primary_key_;
  std::thread worker_;
};

}  // namespace service::app
