#pragma once

// The operations backend's HTTP client: the catalogue of installable driver packages, their
// installation and its progress, the states of the deployed drivers and the removal of a
// deployment. Every request is signed: the query carries the agreed plain text and its
// RSASSA-PKCS1-v1_5 / SHA-512 signature made with the service's private key.
//
// OperationsClient is the seam that the service's layers hold; HttpOperationsClient is the
// libcurl implementation. Calls are independent (each signs anew and uses its own connection),
// may run on any thread at once, and block for at most the configured timeout. They do not
// follow a caller's request context: the timeout alone bounds them.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

#include "platform/opsclient/records.h"

namespace platform::ops {

// Business codes of the package calls (Query, GetInstallInfo, Install).
inline constexpr int kCodeDriverSign = 130010045;
inline constexpr int kCodeDriverBadErrorBody = 130010046;
inline constexpr int kCodeDriverBackend = 130010047;
inline constexpr int kCodeDriverRequest = 130010048;
inline constexpr int kCodeEmptyInstanceId = 130010049;
inline constexpr const char* kErrEmptyInstanceId = "实例id为空";
// Business codes of the service-state call.
inline constexpr int kCodeServiceSign = 130030021;
inline constexpr int kCodeServiceBadErrorBody = 130030022;
inline constexpr int kCodeServiceBackend = 130030023;
// Business codes of the deployment removal.
inline constexpr int kCodeRemoveSign = 130030024;
inline constexpr int kCodeRemoveBadErrorBody = 130030025;
inline constexpr int kCodeRemoveBackend = 130030026;

struct OperationSettings {
  std::string schema;       // URL scheme; empty means "http"
  std::string host;         // host:port; empty means default_host
  std::string private_key;  // secret: PEM of the PKCS#1 RSA private key
  // The text both sides sign and verify; the backend knows the same value.
  std::string plain_text = "kelvra-op";
  // The backend's service address on its well-known port.
  std::string default_host = "127.0.0.1:10088";
  // Whole-request limit of every call.
  std::chrono::milliseconds timeout{60000};
};

struct DriverList {
  int64_t count = 0;  // number of decoded entries
  std::vector<DriverInfo> drivers;
};

// "<scheme>://<host>" with the defaults applied.
std::string BaseUrl(const OperationSettings& settings);

// The signature bytes of `plain_text` (RSASSA-PKCS1-v1_5 over SHA-512) with a PEM PKCS#1 RSA
// private key. Fails for anything else than such a key.
common::Result<std::string> Sign(std::string_view private_key_pem, std::string_view plain_text);

// How the backend names the deployment of a driver instance in its run environment.
std::string DeploymentName(std::string_view run_env, std::string_view project_id,
                           std::string_view instance_id, std::string_view driver_type,
                           std::string_view instance_name);

class OperationsClient {
 public:
  virtual ~OperationsClient() = default;

  // GET /api/backend/driver?projectId=: the packages installable in a project.
  virtual common::Result<DriverList> Query(std::string_view project_id) = 0;
  // GET /api/backend/installInfo/<id>: progress of an installation.
  virtual common::Result<InstallInfo> GetInstallInfo(std::string_view id) = 0;
  // POST /api/backend/driver/install: starts an installation; returns its id. An empty
  // instance id fails before any request.
  virtual common::Result<std::string> Install(const DriverInstallParam& param) = 0;
  // GET /api/backend/service: the states of the deployed drivers.
  virtual common::Result<ServiceInfo> GetServiceInfo() = 0;
  // DELETE /api/backend/driver/<project>-<instance>-<driver type>: removes a deployment.
  virtual common::Status RemoveDeployment(std::string_view project_id, std::string_view instance_id,
                                          std::string_view driver_type) = 0;
};

class HttpOperationsClient : public OperationsClient {
 public:
  explicit HttpOperationsClient(OperationSettings settings);

  // OperationsClient
  common::Result<DriverList> Query(std::string_view project_id) override;
  common::Result<InstallInfo> GetInstallInfo(std::string_view id) override;
  common::Result<std::string> Install(const DriverInstallParam& param) override;
  common::Result<ServiceInfo> GetServiceInfo() override;
  common::Status RemoveDeployment(std::string_view project_id, std::string_view instance_id,
                                  std::string_view driver_type) override;

 private:
  const OperationSettings settings_;
};

}  // namespace platform::ops
