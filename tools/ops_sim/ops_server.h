#pragma once

// OpsServer: a simulated operations backend for tests and the local run. An HTTP/1.1 server on
// loopback that checks every request's signature ("plainText" and "signature" in the query,
// RSASSA-PKCS1-v1_5 over SHA-512, verified with the public key) and serves the package list,
// install, install progress, service states and deployment removal from state the test sets.
//
// Routes can be scripted to answer with any status and body, optionally after a delay; every
// request is recorded. All methods are thread-safe. Stop (or destruction) closes the listener,
// ends open connections and joins their threads.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace ops_sim {

// Route names used by Script and RecordedRequest::route.
inline constexpr const char* kRouteDrivers = "GET /api/backend/driver";
inline constexpr const char* kRouteInstallInfo = "GET /api/backend/installInfo/:id";
inline constexpr const char* kRouteInstall = "POST /api/backend/driver/install";
inline constexpr const char* kRouteService = "GET /api/backend/service";
inline constexpr const char* kRouteRemove = "DELETE /api/backend/driver/:name";

struct RouteScript {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before answering; Stop ends it early
  int times = -1;                      // requests it applies to; -1 for every request
};

struct RecordedRequest {
  std::string route;  // one of the route names, or empty for an unknown path
  std::string method;
  std::string path;                          // without the query, still percent-encoded
  std::map<std::string, std::string> query;  // decoded
  std::string body;
  bool signature_ok = false;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;                // 0 picks a free port
  std::string public_key_pem;  // RSA public key (PKCS#1 or SubjectPublicKeyInfo PEM)
  std::string plain_text = "kelvra-op";
};

class OpsServer {
 public:
  static common::Result<std::unique_ptr<OpsServer>> Start(Options options);
  ~OpsServer();
  OpsServer(const OpsServer&) = delete;
  OpsServer& operator=(const OpsServer&) = delete;

  int port() const;
  std::string host_port() const;

  // State served by the routes.
  void SetDrivers(nlohmann::json drivers);   // array of driver packages
  void SetServiceInfo(nlohmann::json info);  // {"runEnv", "services"}
  void SetInstallInfo(const std::string& id, nlohmann::json info);

  void Script(const std::string& route, RouteScript script);
  void ClearScripts();

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  void Stop();

  class Impl;

 private:
  explicit OpsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Verifies an RSASSA-PKCS1-v1_5 / SHA-512 signature of `text` with a PEM RSA public key.
bool VerifySignature(const std::string& public_key_pem, const std::string& text,
                     const std::string& signature);

}  // namespace ops_sim
