#pragma once

// The registry of connected driver services. `DriverService` maps service ids to `Service`
// entries; a `Service` holds the six stream handles of one driver service, the six tables of
// requests waiting on them, and the metadata of the stream that created it.
//
// Owned by the driver-control object (bll Driver) and filled by the stream reactors; read by
// round trips, health checks and configuration pushes, from any thread. Entries are shared_ptrs:
// a removed entry lives on for the streams and round trips that still hold it, so answers to
// requests sent before the removal still arrive.
//
// Locks: the registry lock guards the map; each Service's lock guards its handles. The only
// nesting is registry lock, then a Service's lock (inside the Add operations). Table locks are
// never held with another lock.

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "common/result.h"

#include "service/logger/internal/mutex.h"

#include "driver/grpc/metadata/metadata.h"
#include "driver/model/pending_requests.h"
#include "driver/model/stream_kinds.h"
#include "driver/model/stream_sender.h"

namespace driver::model {

inline constexpr int kCodeServiceNotFound = 130010012;
inline constexpr const char* kServiceNotFound = "未找到运行的驱动服务";

// The lookup failure of the registry: 400 / 130010012.
common::ResponseError ServiceNotFoundError();

template <class Kind>
using SenderOf = StreamSenderPtr<typename Kind::Request>;
template <class Kind>
using RequestsOf = PendingRequests<typename Kind::Result>;

using SchemaRequests = RequestsOf<SchemaKind>;
using StartRequests = RequestsOf<StartKind>;
using RunRequests = RequestsOf<RunKind>;
using WriteTagRequests = RequestsOf<WriteTagKind>;
using BatchRunRequests = RequestsOf<BatchRunKind>;
using DebugRequests = RequestsOf<DebugKind>;

// One entry of a project's driver list.
struct Driver {
  std::string ID;
  std::string Name;

  bool operator==(const Driver&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(common::json::Field("id", &Driver::ID),
                                                      common::json::Field("name", &Driver::Name));
};

// One connected driver service.
class Service {
 public:
  explicit Service(metadata::MetaData meta) : Meta(std::move(meta)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Metadata of the stream that created the entry; later streams never replace it.
  const metadata::MetaData Meta;

  // Sets the handle of stream kind `Kind` (replacing an earlier one) and returns its table.
  template <class Kind>
  RequestsOf<Kind>& AddStreamServer(SenderOf<Kind> sender) {
    service::logger::internal::MutexLock lock(&mu_);
    std::get<Slot<Kind>>(streams_).sender = std::move(sender);
    return std::get<Slot<Kind>>(streams_).requests;
  }
  // The handle of stream kind `Kind`, or null when the driver has not opened that stream.
  template <class Kind>
  SenderOf<Kind> GetStreamServer() const {
    service::logger::internal::MutexLock lock(&mu_);
    return std::get<Slot<Kind>>(streams_).sender;
  }
  // The table of stream kind `Kind`; exists from the entry's creation on.
  template <class Kind>
  RequestsOf<Kind>& GetRequest() {
    return std::get<Slot<Kind>>(streams_).requests;
  }

  SenderOf<SchemaKind> GetSchemaStreamServer() const { return GetStreamServer<SchemaKind>(); }
  SenderOf<StartKind> GetStartStreamServer() const { return GetStreamServer<StartKind>(); }
  SenderOf<RunKind> GetRunStreamServer() const { return GetStreamServer<RunKind>(); }
  SenderOf<WriteTagKind> GetWriteTagStreamServer() const { return GetStreamServer<WriteTagKind>(); }
  SenderOf<BatchRunKind> GetBatchRunStreamServer() const { return GetStreamServer<BatchRunKind>(); }
  SenderOf<DebugKind> GetDebugStreamServer() const { return GetStreamServer<DebugKind>(); }

  SchemaRequests& GetSchemaRequest() { return GetRequest<SchemaKind>(); }
  StartRequests& GetStartRequest() { return GetRequest<StartKind>(); }
  RunRequests& GetRunRequest() { return GetRequest<RunKind>(); }
  WriteTagRequests& GetWriteTagRequest() { return GetRequest<WriteTagKind>(); }
  BatchRunRequests& GetBatchRunRequest() { return GetRequest<BatchRunKind>(); }
  DebugRequests& GetDebugRequest() { return GetRequest<DebugKind>(); }

 private:
  template <class Kind>
  struct Slot {
    SenderOf<Kind> sender;
    RequestsOf<Kind> requests;  // has its own lock
  };

  // Guards the senders only. Taken after the registry lock, never before it.
  mutable service::logger::internal::Mutex mu_;
  std::tuple<Slot<SchemaKind>, Slot<StartKind>, Slot<RunKind>, Slot<WriteTagKind>,
             Slot<BatchRunKind>, Slot<DebugKind>>
      streams_;
};

using ServiceSharedPtr = std::shared_ptr<Service>;

class DriverService {
 public:
  DriverService() = default;
  DriverService(const DriverService&) = delete;
  DriverService& operator=(const DriverService&) = delete;

  // Finds or creates the entry of meta.ServiceId and sets its handle of kind `Kind`. An existing
  // entry keeps its own metadata.
  template <class Kind>
  ServiceSharedPtr AddStreamServer(const metadata::MetaData& meta, SenderOf<Kind> sender) {
    // Lock order: registry, then the entry (the one nesting of the registry).
    service::logger::internal::MutexLock lock(&mu_);
    auto& entry = services_[meta.ServiceId];
    if (!entry) entry = std::make_shared<Service>(meta);
    entry->AddStreamServer<Kind>(std::move(sender));
    return entry;
  }

  ServiceSharedPtr AddSchemaStreamServer(const metadata::MetaData& m, SenderOf<SchemaKind> s) {
    return AddStreamServer<SchemaKind>(m, std::move(s));
  }
  ServiceSharedPtr AddStartStreamServer(const metadata::MetaData& m, SenderOf<StartKind> s) {
    return AddStreamServer<StartKind>(m, std::move(s));
  }
  ServiceSharedPtr AddRunStreamServer(const metadata::MetaData& m, SenderOf<RunKind> s) {
    return AddStreamServer<RunKind>(m, std::move(s));
  }
  ServiceSharedPtr AddWriteTagStreamServer(const metadata::MetaData& m, SenderOf<WriteTagKind> s) {
    return AddStreamServer<WriteTagKind>(m, std::move(s));
  }
  ServiceSharedPtr AddBatchRunStreamServer(const metadata::MetaData& m, SenderOf<BatchRunKind> s) {
    return AddStreamServer<BatchRunKind>(m, std::move(s));
  }
  ServiceSharedPtr AddDebugStreamServer(const metadata::MetaData& m, SenderOf<DebugKind> s) {
    return AddStreamServer<DebugKind>(m, std::move(s));
  }

  // Removes the entry of `service_id` if there is one.
  void DeleteService(const std::string& service_id);
  // Removes the entry of `service_id` only while it is `service`: a stream of an entry that was
  // already replaced by a reconnected driver must not take the new entry down with it.
  void DeleteServiceIf(const std::string& service_id, const Service* service);

  // A copy of the map, for iterating without the lock.
  std::map<std::string, ServiceSharedPtr> ServiceMap() const;
  // The drivers of a project, one entry per connected service (duplicates kept), any order.
  std::vector<Driver> Drivers(const std::string& project_id) const;
  common::Result<ServiceSharedPtr> GetServiceById(const std::string& service_id) const;
  // Any connected service of that driver type in that project, whatever streams it has open.
  common::Result<ServiceSharedPtr> GetService(const std::string& project_id,
                                              const std::string& driver_id) const;

 private:
  mutable service::logger::internal::Mutex mu_;
  std::map<std::string, ServiceSharedPtr> services_ ABSL_GUARDED_BY(mu_);
};

// A stream's place in the registry: removes the driver service's entry when the stream ends.
// The registry must outlive it.
class ServiceRegistration {
 public:
  ServiceRegistration(DriverService& registry, ServiceSharedPtr service)
      : registry_(registry), service_(std::move(service)) {}
  ~ServiceRegistration() { registry_.DeleteServiceIf(service_->Meta.ServiceId, service_.get()); }
  ServiceRegistration(const ServiceRegistration&) = delete;
  ServiceRegistration& operator=(const ServiceRegistration&) = delete;

  Service& service() const { return *service_; }
  const ServiceSharedPtr& shared() const { return service_; }

 private:
  DriverService& registry_;
  ServiceSharedPtr service_;
};

}  // namespace driver::model
