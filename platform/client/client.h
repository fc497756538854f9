#pragma once

// Client: the gRPC implementation of PlatformClient. It holds one connection per platform
// service, in the order of kServiceNames, each found by name in the registry and balanced per
// call over the instances whose metadata passes the node filter; and the token holder whose
// access token goes with every call but the token calls themselves.
//
// Built once at start-up by NewClient, after the etcd client, which must stay open until the
// clean-up has run. Every PlatformClient method may be called from any thread at once; the
// clean-up must run after the last call has returned, and the Client object must outlive it.
//
// Calls: the header "x-request-project" carries the project ("default" when empty, except on
// Run, which sends it as given) and "authorization" the access token; each call's deadline is
// the configured Timeout (120 s when 0) or the caller's deadline when that comes first, and a
// cancelled caller context cancels the call.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

#include "service/config/config.h"
#include "service/etcd/client.h"

#include "platform/client/platform_client.h"
#include "platform/client/registry.h"
#include "platform/client/token_holder.h"

namespace platform {

namespace internal {
class ServiceConn;
}  // namespace internal

// The platform services the client connects to, in construction and clean-up order. Only spm
// (tenant tokens), core, flow and flow-engine are called; the others are connected at start.
inline constexpr std::array<const char*, 8> kServiceNames = {
    "spm", "core", "flow", "warning", "driver", "data-service", "flow-engine", "report"};

// Log text of a failed connection close during clean-up.
inline constexpr const char* kLogCloseError = "grpc close error: %s";

struct ClientOptions {
  // Key prefix of the registry's instance records.
  std::string registry_prefix = "/microservices";
  // Reading a service's instances and starting its watch must finish within this time, or
  // construction fails.
  std::chrono::milliseconds watch_start_timeout{10000};
  // Unix seconds for token expiry; null reads the system clock.
  TokenHolder::Clock clock;
  // A registry to resolve through instead of etcd (it must outlive the client); for tests.
  Registry* registry = nullptr;
};

struct ClientHandle;

// Builds the client: connects the eight services in order; the first failure ends construction
// (the connections already made are closed) with that error. With nothing registered yet a
// connection still succeeds (calls fail as unavailable until an instance appears); it fails
// when the registry cannot be read or its watch cannot be started within the start timeout.
common::Result<ClientHandle> NewClient(service::etcd::ClientSharedPtr etcd,
                                       service::config::APIConfig config,
                                       ClientOptions options = {});

class Client : public PlatformClient, private TokenSource {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // PlatformClient
  common::Status QueryUser(const common::Context& ctx, std::string_view project,
                           const common::json::Value& query, JsonOut result) override;
  common::Result<std::string> GetUser(const common::Context& ctx, std::string_view project,
                                      std::string_view id, JsonOut result) override;
  common::Status CreateLog(const common::Context& ctx, std::string_view project,
                           const common::json::Value& data, JsonOut result) override;
  common::Result<std::string> GetTableSchema(const common::Context& ctx, std::string_view project,
                                             std::string_view id, JsonOut result) override;
  common::Status QueryTableSchemaDeviceByDriverAndGroup(const common::Context& ctx,
                                                        std::string_view project,
                                                        std::string_view driver_id,
                                                        std::string_view group_id,
                                                        JsonOut result) override;
  common::Status QueryTableData(const common::Context& ctx, std::string_view project,
                                std::string_view table, const common::json::Value& query,
                                JsonOut result) override;
  common::Status QueryTableDataByTableId(const common::Context& ctx, std::string_view project,
                                         std::string_view table_id,
                                         const common::json::Value& query, JsonOut result) override;
  common::Result<std::string> GetTableData(const common::Context& ctx, std::string_view project,
                                           std::string_view table, std::string_view id,
                                           JsonOut result) override;
  common::Status UpdateTableData(const common::Context& ctx, std::string_view project,
                                 std::string_view table, std::string_view id,
                                 const common::json::Value& data, JsonOut result) override;
  common::Status GetDept(const common::Context& ctx, std::string_view project, std::string_view id,
                         JsonOut result) override;
  common::Status GetSystemVariable(const common::Context& ctx, std::string_view project,
                                   std::string_view id, JsonOut result) override;
  common::Result<int64_t> QueryFlow(const common::Context& ctx, std::string_view project,
                                    const common::json::Value& query, JsonOut result) override;
  common::Status UpdateFlow(const common::Context& ctx, std::string_view project,
                            std::string_view id, const common::json::Value& data,
                            JsonOut result) override;
  common::Result<RunResult> Run(const common::Context& ctx, std::string_view project,
                                std::string_view config, std::string_view element,
                                const common::json::Value& variables) override;

  // Closes the connections in the order of kServiceNames; a failure is logged and the rest
  // still close. Calls fail afterwards. A second call does nothing.
  void Close();

  // The instances a service's connection knows (empty when not connected).
  InstanceListPtr InstancesForTest(const std::string& service_name) const;

 private:
  friend common::Result<ClientHandle> NewClient(service::etcd::ClientSharedPtr etcd,
                                                service::config::APIConfig config,
                                                ClientOptions options);
  struct Impl;

  explicit Client(std::unique_ptr<Impl> impl);

  // TokenSource
  common::Result<TokenAnswer> GetTenantToken(const std::string& ak, const std::string& sk) override;
  common::Result<TokenAnswer> GetProjectToken(const std::string& project, const std::string& ak,
                                              const std::string& sk) override;

  std::unique_ptr<Impl> impl_;
};

struct ClientHandle {
  std::unique_ptr<Client> client;
  std::function<void()> cleanup;  // Client::Close
};

}  // namespace platform
