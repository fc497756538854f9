/*
 * Implements etcd discovery. Resolve builds one EtcdResolver per service name and starts it on
 * "<prefix>/<name>/". Start reads every key under that prefix, parses each into entries_ keyed by
 * etcd key and publishes an immutable list. It then watches from the next revision, so a change
 * made between the read and the watch is neither lost nor applied twice. Watch batches go through
 * Apply, which updates entries_ and republishes under mu_. Readers receive the published
 * shared_ptr, so a list never changes while they hold it.
 */
#include "platform/client/registry.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/json.h"

#include "service/logger/logger.h"

namespace platform {

namespace {

using service::logger::internal::Mutex;
using service::logger::internal::MutexLock;

// Only `scheme` is lowercased, so `want` must be lowercase: "GRPC" matches "grpc". The
// four-iterator std::equal also requires equal lengths, so "grpcs" does not match.
bool SchemeIs(std::string_view scheme, std::string_view want) {
  return std::equal(scheme.begin(), scheme.end(), want.begin(), want.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

class EtcdResolver : public Resolver {
 public:
  explicit EtcdResolver(std::string service_name)
      : service_name_(std::move(service_name)), published_(std::make_shared<InstanceList>()) {}
  ~EtcdResolver() override { Close(); }

  // One timeout context covers both the Get and the Watch. If Start fails, Resolve drops the
  // resolver, and its destructor's Close finds no watch to cancel.
  common::Status Start(service::etcd::Client& client, const std::string& key_prefix,
                       std::chrono::milliseconds timeout) {
    auto ctx = common::Context::Background().WithTimeout(timeout);
    auto current = client.Get(ctx, key_prefix, /*prefix=*/true);
    if (!current.ok()) return current.error();
    {
      MutexLock lock(&mu_);
      for (const auto& kv : current->kvs) PutLocked(kv.key, kv.value);
      PublishLocked();
    }
    service::etcd::WatchOptions options;
    options.prefix = true;
    options.start_revision = current->revision + 1;
    // The watch is cancelled (and its callbacks finished) in Close, before this object dies.
    auto watch = client.Watch(
        ctx, key_prefix, options,
        [this](const std::vector<service::etcd::Event>& events) { Apply(events); },
        [name = service_name_](const common::Error& error) {
          // When the watch ends only a log line is written; Instances() keeps returning the last
          // published list.
          service::logger::Errorf("服务(%s)注册信息监听结束: %s", name, error.Error());
        });
    if (!watch.ok()) return watch.error();
    MutexLock lock(&mu_);
    watch_ = std::move(watch).value();
    return common::OkStatus();
  }

  // Resolver
  InstanceListPtr Instances() const override {
    MutexLock lock(&mu_);
    return published_;
  }

  // The watch is moved out under mu_ but cancelled outside it, because Apply takes mu_ and a
  // cancel that waits for a running callback would otherwise deadlock. A second Close finds no
  // watch and does nothing.
  void Close() override {
    service::etcd::WatchHandlePtr watch;
    {
      MutexLock lock(&mu_);
      watch = std::move(watch_);
    }
    if (watch) watch->Cancel();
  }

 private:
  // The whole batch is applied before a single publish, so readers never see a half-applied batch.
  void Apply(const std::vector<service::etcd::Event>& events) {
    MutexLock lock(&mu_);
    for (const auto& event : events) {
      if (event.type == service::etcd::Event::Type::kDelete) {
        entries_.erase(event.kv.key);
      } else {
        PutLocked(event.kv.key, event.kv.value);
      }
    }
    PublishLocked();
  }

  // A value that fails to parse erases its key, so an updated record that no longer qualifies is
  // dropped. A record of another service name is dropped without a warning.
  void PutLocked(const std::string& key, const std::string& value)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    std::string reason;
    auto instance = ParseInstance(key, value, service_name_, &reason);
    if (instance) {
      entries_[key] = std::move(*instance);
      return;
    }
    // A changed entry that no longer qualifies stops being used.
    entries_.erase(key);
    if (!reason.empty()) {
      service::logger::Warnf("服务(%s)的注册信息(%s)已忽略: %s", service_name_, key, reason);
    }
  }

  // The list is built from std::map, so it is in key order. Until the first non-empty publish,
  // published_ stays the empty list made by the constructor.
  void PublishLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // An empty set keeps the last addresses: a registry hiccup (all leases lapsing while etcd
    // was unreachable) should not make every call fail before the instances announce again.
    if (entries_.empty()) return;
    auto list = std::make_shared<InstanceList>();
    list->reserve(entries_.size());
    for (const auto& [key, instance] : entries_) list->push_back(instance);
    published_ = std::move(list);
  }

  const std::string service_name_;
  mutable Mutex mu_;
  std::map<std::string, Instance> entries_ ABSL_GUARDED_BY(mu_);
  InstanceListPtr published_ ABSL_GUARDED_BY(mu_);
  service::etcd::WatchHandlePtr watch_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

std::string FirstGrpcAddress(const std::vector<std::string>& endpoints) {
  for (const auto& url : endpoints) {
    auto sep = url.find("://");
    if (sep == std::string::npos || !SchemeIs(std::string_view(url).substr(0, sep), "grpc")) {
      continue;
    }
    std::string_view rest = std::string_view(url).substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (!rest.empty()) return std::string(rest);
  }
  return {};
}

// The name is checked before the endpoints, so a record of another service returns nullopt with an
// empty reason even when it has no grpc endpoint. A missing name reads as "".
std::optional<Instance> ParseInstance(std::string_view key, std::string_view value,
                                      std::string_view service_name, std::string* skip_reason) {
  skip_reason->clear();
  auto parsed = common::json::Parse(value);
  if (!parsed.ok()) {
    *skip_reason = "not JSON: " + parsed.error().Error();
    return std::nullopt;
  }
  const auto& doc = *parsed;
  if (!doc.is_object()) {
    *skip_reason = "not a JSON object";
    return std::nullopt;
  }
  auto text = [&](const char* member) -> std::string {
    auto it = doc.find(member);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Instance instance;
  instance.name = text("name");
  if (instance.name != service_name) return std::nullopt;
  instance.key = std::string(key);
  instance.id = text("id");
  if (auto it = doc.find("metadata"); it != doc.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      // Non-string metadata values are stored as their JSON text: 3 becomes "3" and {"a":1}
      // becomes "{\"a\":1}".
      instance.metadata[k] = v.is_string() ? v.get<std::string>() : common::json::Encode(v);
    }
  }
  std::vector<std::string> endpoints;
  if (auto it = doc.find("endpoints"); it != doc.end() && it->is_array()) {
    for (const auto& e : *it) {
      // Endpoint entries that are not strings are ignored.
      if (e.is_string()) endpoints.push_back(e.get<std::string>());
    }
  }
  instance.address = FirstGrpcAddress(endpoints);
  if (instance.address.empty()) {
    *skip_reason = "no grpc endpoint";
    return std::nullopt;
  }
  return instance;
}

EtcdRegistry::EtcdRegistry(service::etcd::ClientSharedPtr client, EtcdRegistrySettings settings)
    : client_(std::move(client)), settings_(std::move(settings)) {}

// With the default settings, "core" is watched under "/microservices/core/". The trailing slash
// keeps keys of a service such as "core-x" out of the prefix.
common::Result<ResolverPtr> EtcdRegistry::Resolve(const std::string& service_name) {
  auto resolver = std::make_unique<EtcdResolver>(service_name);
  SVC_RETURN_IF_ERROR(resolver->Start(*client_, settings_.prefix + "/" + service_name + "/",
                                      settings_.start_timeout));
  return ResolverPtr(std::move(resolver));
}

}  // namespace platform
