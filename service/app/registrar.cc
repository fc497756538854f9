/*
 * Keeps registry records for the primary instance and its extra-host copies alive in etcd. Put
 * writes each Entry under a fresh lease, and its keep-alive callback queues the entry in lost_
 * when the lease stops. A worker thread started by the constructor drains lost_ and repeats Put
 * with a random back-off until it succeeds or stopping_ is set. mu_ guards entries_, lost_,
 * stopping_, primary_key_ and every entry's keep_alive handle, and cv_ wakes the worker;
 * Deregister or the destructor set stopping_ and release the handles outside the lock.
 */
#include "service/app/registrar.h"

#include <random>

#include "common/ids.h"

#include "service/app/endpoints.h"
#include "service/logger/logger.h"

namespace service::app {

// E.g. name "orders" and id "42" give "/microservices/orders/42".
std::string InstanceKey(const ServiceInstance& instance) {
  return std::string(kRegistryPrefix) + instance.name + "/" + instance.id;
}

struct Registrar::Entry {
  ServiceInstance instance;
  std::string key;
  std::string value;
  etcd::KeepAliveHandlePtr keep_alive;  // guarded by the registrar's mu_
};

Registrar::Registrar(etcd::ClientSharedPtr client, std::vector<config::EndpointConfig> extra_hosts,
                     RegistrarOptions options)
    : client_(std::move(client)), extra_hosts_(std::move(extra_hosts)), options_(options) {
  // The worker starts at once and sleeps on cv_ until a keep-alive is lost or stopping_ is set.
  worker_ = std::thread([this] { Reregister(); });
}

Registrar::~Registrar() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined before the handles are collected, so no re-registration can install a new keep-alive
  // after that.
  if (worker_.joinable()) worker_.join();
  std::vector<etcd::KeepAliveHandlePtr> handles;
  {
    std::lock_guard lock(mu_);
    for (auto& e : entries_) handles.push_back(std::move(e->keep_alive));
  }
  handles.clear();  // Stop() outside the lock: it waits for running callbacks
}

common::Status Registrar::Put(const common::Context& ctx, const std::shared_ptr<Entry>& entry) {
  // Each Put grants a new lease, so a re-registration rewrites the same key and value under a
  // lease independent of the lost one.
  SVC_ASSIGN_OR_RETURN(int64_t lease, client_->Grant(ctx, options_.lease_ttl.count()));
  SVC_RETURN_IF_ERROR(client_->Put(ctx, entry->key, entry->value, lease));
  // Weak, so the keep-alive callback does not keep the entry alive; once the entry is gone the
  // callback does nothing.
  std::weak_ptr<Entry> weak = entry;
  auto handle = client_->KeepAlive(ctx, lease, [this, weak](const common::Error& cause) {
    // On the etcd client's callback thread: hand the instance to the worker, never block here.
    auto e = weak.lock();
    if (!e) return;
    logger::Warnf("注册实例 %s 的租约保持中断: %s", e->key, cause.Error());
    {
      std::lock_guard lock(mu_);
      // After Deregister or destruction has begun, lost keep-alives are no longer queued.
      if (stopping_) return;
      lost_.push_back(e);
    }
    cv_.notify_all();
  });
  if (!handle.ok()) return handle.error();
  // The replaced handle is moved here and destroyed when the function returns, after the lock is
  // released. Stopping it may wait for its callback, which takes mu_.
  etcd::KeepAliveHandlePtr old;
  {
    std::lock_guard lock(mu_);
    old = std::move(entry->keep_alive);
    entry->keep_alive = std::move(*handle);
  }
  return common::OkStatus();
}

common::Status Registrar::Register(const common::Context& ctx, const ServiceInstance& primary) {
  std::vector<ServiceInstance> instances{primary};
  // http_port comes from the first http or https endpoint; extra instances always advertise it
  // with the "http" scheme.
  auto http_port = EndpointPort(primary.endpoints, {"http", "https"});
  auto grpc_port = EndpointPort(primary.endpoints, {"grpc"});
  for (const auto& extra : extra_hosts_) {
    // Extra hosts with an empty Host are skipped. Each of the others gets a new random id, so its
    // key differs from the primary's.
    if (extra.Host.empty()) continue;
    ServiceInstance instance;
    instance.id = common::NewUUIDv4();
    instance.name = primary.name;
    instance.version = primary.version;
    instance.metadata = extra.Metadata;
    if (http_port) instance.endpoints.push_back(EndpointURL("http", extra.Host, *http_port));
    if (grpc_port) instance.endpoints.push_back(EndpointURL("grpc", extra.Host, *grpc_port));
    instances.push_back(std::move(instance));
  }
  for (size_t i = 0; i < instances.size(); ++i) {
    auto entry = std::make_shared<Entry>();
    entry->instance = instances[i];
    entry->key = InstanceKey(instances[i]);
    entry->value = common::json::EncodeValue(instances[i]);
    {
      std::lock_guard lock(mu_);
      // The entry is listed before Put runs, so Instances also reports an instance whose
      // registration failed.
      entries_.push_back(entry);
      // Only the primary's key is remembered, and it is the only key Deregister deletes.
      if (i == 0) primary_key_ = entry->key;
    }
    SVC_RETURN_IF_ERROR(Put(ctx, entry));
    logger::Infof("服务实例已注册: %s %s", entry->key, entry->value);
  }
  return common::OkStatus();
}

common::Status Registrar::Deregister(const common::Context& ctx) {
  std::vector<etcd::KeepAliveHandlePtr> handles;
  std::string primary;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Cleared so that queued re-registrations are dropped; the worker also exits on stopping_.
    lost_.clear();
    primary = primary_key_;
    for (auto& e : entries_) handles.push_back(std::move(e->keep_alive));
  }
  cv_.notify_all();
  // Destroyed outside the lock, as in the destructor, since stopping a keep-alive may wait for a
  // callback that takes mu_.
  handles.clear();
  // Empty when Register was never called, so there is nothing to delete.
  if (primary.empty()) return common::OkStatus();
  auto deleted = client_->Delete(ctx, primary);
  if (!deleted.ok()) return deleted.error();
  return common::OkStatus();
}

std::vector<ServiceInstance> Registrar::Instances() const {
  std::lock_guard lock(mu_);
  std::vector<ServiceInstance> out;
  for (const auto& e : entries_) out.push_back(e->instance);
  return out;
}

void Registrar::Reregister() {
  std::mt19937_64 rng(std::random_device{}());
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !lost_.empty(); });
    if (stopping_) return;
    auto entry = lost_.front();
    lost_.pop_front();
    for (int attempt = 0;; ++attempt) {
      // Unlocked during Put because Put takes mu_ itself and blocks on etcd. stopping_ is checked
      // again once the lock is back.
      lock.unlock();
      auto status = Put(common::Context().WithTimeout(options_.attempt_timeout), entry);
      lock.lock();
      if (stopping_) return;
      if (status.ok()) {
        logger::Infof("服务实例已重新注册: %s", entry->key);
        break;
      }
      // The exponent grows with each failure up to max_backoff_exponent, and a random power of two
      // up to 2^exponent scales backoff_unit. E.g. at attempt 3 with a 1 s unit the pause is 1, 2,
      // 4 or 8 s; with the default cap of 6 it never exceeds 64 s.
      int exponent = std::min(attempt, options_.max_backoff_exponent);
      std::uniform_int_distribution<int> pick(0, exponent);
      auto pause = options_.backoff_unit * (int64_t{1} << pick(rng));
      logger::Warnf("服务实例 %s 重新注册失败(第%d次): %s", entry->key, attempt + 1,
                    status.error().Error());
      // wait_for returns true only if stopping_ became true during the pause; a pause that simply
      // lapses starts the next attempt.
      if (cv_.wait_for(lock, pause, [this] { return stopping_; })) return;
    }
  }
}

}  // namespace service::app
