#include "platform/opsclient/operations_client.h"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tools/ops_sim/ops_server.h"

namespace platform::ops {
namespace {

using std::chrono::milliseconds;

struct KeyPair {
  std::string private_pem;  // PKCS#1
  std::string public_pem;   // SubjectPublicKeyInfo
};

std::string Encode(EVP_PKEY* key, int selection, const char* structure) {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr),
      &OSSL_ENCODER_CTX_free);
  unsigned char* data = nullptr;
  size_t size = 0;
  if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &data, &size) != 1) return {};
  std::string pem(reinterpret_cast<char*>(data), size);
  OPENSSL_free(data);
  return pem;
}

const KeyPair& Keys() {
  static const KeyPair keys = [] {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
    return KeyPair{Encode(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "type-specific"),
                   Encode(key.get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "SubjectPublicKeyInfo")};
  }();
  return keys;
}

class OperationsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Keys().private_pem.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    ops_sim::Options options;
    options.public_key_pem = Keys().public_pem;
    auto server = ops_sim::OpsServer::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().Error();
    server_ = std::move(server).value();
  }

  OperationSettings Settings() const {
    OperationSettings settings;
    settings.host = server_->host_port();
    settings.private_key = Keys().private_pem;
    settings.timeout = milliseconds(5000);
    return settings;
  }

  std::unique_ptr<ops_sim::OpsServer> server_;
};

TEST(OperationsUrlTest, FillsDefaultsForEmptySettings) {
  struct Case {
    std::string schema, host, url;
  };
  const std::vector<Case> cases = {
      {"", "", "http://127.0.0.1:10088"},
      {"https", "", "https://127.0.0.1:10088"},
      {"", "ops.local:9000", "http://ops.local:9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    OperationSettings settings;
    settings.schema = c.schema;
    settings.host = c.host;
    EXPECT_EQ(BaseUrl(settings), c.url);
  }
}

TEST(OperationsUrlTest, NamesDeploymentsByRunEnvironment) {
  EXPECT_EQ(DeploymentName("docker", "p1", "i1", "modbus", "Line 1"), "p1-i1-modbus");
  EXPECT_EQ(DeploymentName("k3s", "p1", "i1", "modbus", "Line 1"), "p1-i1-modbus");
  EXPECT_EQ(DeploymentName("windows", "p1", "i1", "modbus", "Line 1"), "i1-modbus");
  EXPECT_EQ(DeploymentName("linux", "p1", "i1", "modbus", "Line 1"), "Line 1");
}

TEST(OperationsSignTest, SignsWithSha512AndRejectsOtherKeys) {
  auto signature = Sign(Keys().private_pem, "kelvra-op");
  ASSERT_TRUE(signature.ok()) << signature.error().Error();
  EXPECT_EQ(signature->size(), 256u);
  EXPECT_TRUE(ops_sim::VerifySignature(Keys().public_pem, "kelvra-op", *signature));
  EXPECT_FALSE(ops_sim::VerifySignature(Keys().public_pem, "kelvra-oq", *signature));
  EXPECT_FALSE(Sign("", "kelvra-op").ok());
  EXPECT_FALSE(
      Sign("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n", "kelvra-op")
          .ok());
  EXPECT_FALSE(Sign(Keys().public_pem, "kelvra-op").ok());
}

TEST_F(OperationsClientTest, QueriesTheDefaultAddressWithASignedRequest) {
  server_->SetDrivers(nlohmann::json::parse(
      R"([{"name":"Modbus","driverId":"modbus","driverType":"modbus","version":"1.2.0",
          "url":"http://x/modbus.tgz"},{"name":"OPC UA","driverId":"opcua"}])"));
  auto settings = Settings();
  settings.default_host = server_->host_port();
  settings.host.clear();
  HttpOperationsClient client(settings);
  auto list = client.Query("p 1&x=y");
  ASSERT_TRUE(list.ok()) << list.error().Error();
  EXPECT_EQ(list->count, 2);
  ASSERT_EQ(list->drivers.size(), 2u);
  EXPECT_EQ(list->drivers[0].Version, "1.2.0");
  EXPECT_EQ(list->drivers[1].DriverId, "opcua");

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].route, ops_sim::kRouteDrivers);
  EXPECT_TRUE(requests[0].signature_ok);
  EXPECT_EQ(requests[0].query.at("plainText"), "kelvra-op");
  EXPECT_EQ(requests[0].query.at("projectId"), "p 1&x=y");
  EXPECT_EQ(requests[0].query.count("x"), 0u);
}

TEST_F(OperationsClientTest, EmptySuccessBodyIsAnEmptyList) {
  server_->Script(ops_sim::kRouteDrivers, {204, "", ""});
  HttpOperationsClient client(Settings());
  auto list = client.Query("p1");
  ASSERT_TRUE(list.ok()) << list.error().Error();
  EXPECT_EQ(list->count, 0);
  EXPECT_TRUE(list->drivers.empty());
}

TEST_F(OperationsClientTest, BackendErrorsMapToTheCodesOfEachCall) {
  struct Case {
    const char* name;
    const char* route;
    ops_sim::RouteScript script;
    std::function<common::Status(HttpOperationsClient&)> call;
    int code;
    std::string message;  // empty: only the code is checked
  };
  auto status = [](auto result) -> common::Status {
    if (!result.ok()) return result.error();
    return common::OkStatus();
  };
  const ops_sim::RouteScript busy{500, R"({"error":{"code":1,"message":"busy 100% %s"}})"};
  const ops_sim::RouteScript html{502, "<html><body>Bad Gateway</body></html>", "text/html"};
  const std::vector<Case> cases = {
      {"list busy", ops_sim::kRouteDrivers, busy,
       [&](HttpOperationsClient& c) { return status(c.Query("p1")); }, kCodeDriverBackend,
       "busy 100% %s"},
      {"list html", ops_sim::kRouteDrivers, html,
       [&](HttpOperationsClient& c) { return status(c.Query("p1")); }, kCodeDriverBadErrorBody, ""},
      {"progress busy", ops_sim::kRouteInstallInfo, busy,
       [&](HttpOperationsClient& c) { return status(c.GetInstallInfo("i1")); }, kCodeDriverBackend,
       "busy 100% %s"},
      {"install html", ops_sim::kRouteInstall, html,
       [&](HttpOperationsClient& c) {
         return status(c.Install({"modbus", "p1", "http://x", "i1"}));
       },
       kCodeDriverBadErrorBody, ""},
      {"states busy", ops_sim::kRouteService, busy,
       [&](HttpOperationsClient& c) { return status(c.GetServiceInfo()); }, kCodeServiceBackend,
       "busy 100% %s"},
      {"states html", ops_sim::kRouteService, html,
       [&](HttpOperationsClient& c) { return status(c.GetServiceInfo()); },
       kCodeServiceBadErrorBody, ""},
      {"removal busy", ops_sim::kRouteRemove, busy,
       [&](HttpOperationsClient& c) { return c.RemoveDeployment("p1", "i1", "modbus"); },
       kCodeRemoveBackend, "busy 100% %s"},
      {"removal html", ops_sim::kRouteRemove, html,
       [&](HttpOperationsClient& c) { return c.RemoveDeployment("p1", "i1", "modbus"); },
       kCodeRemoveBadErrorBody, ""},
      {"error without message",
       ops_sim::kRouteDrivers,
       {503, "{}"},
       [&](HttpOperationsClient& c) { return status(c.Query("p1")); },
       kCodeDriverBackend,
       ""},
  };
  HttpOperationsClient client(Settings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Script(c.route, c.script);
    auto result = c.call(client);
    server_->ClearScripts();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().StatusCode, 400);
    EXPECT_EQ(result.error().Code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().Message, c.message);
      EXPECT_EQ(result.error().Error(), c.message);
    }
  }
}

TEST_F(OperationsClientTest, InstallNeedsAnInstanceBeforeAnyRequest) {
  HttpOperationsClient client(Settings());
  auto id = client.Install({"modbus", "p1", "http://x/modbus.tgz", ""});
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Code, kCodeEmptyInstanceId);
  EXPECT_EQ(id.error().StatusCode, 400);
  EXPECT_EQ(id.error().Message, kErrEmptyInstanceId);
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(OperationsClientTest, InstallsAndReadsProgress) {
  HttpOperationsClient client(Settings());
  auto id = client.Install({"modbus", "p1", "http://x/modbus.tgz", "i1"});
  ASSERT_TRUE(id.ok()) << id.error().Error();
  EXPECT_EQ(*id, "install-1");
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].signature_ok);
  EXPECT_EQ(
      nlohmann::json::parse(requests[0].body),
      nlohmann::json::parse(
          R"({"id":"modbus","projectId":"p1","url":"http://x/modbus.tgz","instanceId":"i1"})"));

  server_->SetInstallInfo("install-1", nlohmann::json::parse(
                                           R"({"id":"install-1","download":{"progress":100,
                                               "url":"u"},"install":{"progress":40,"name":"n",
                                               "err":"disk"}})"));
  auto info = client.GetInstallInfo("install-1");
  ASSERT_TRUE(info.ok()) << info.error().Error();
  ASSERT_TRUE(info->Download && info->Install);
  EXPECT_FALSE(info->Run.has_value());
  EXPECT_EQ(info->Install->Progress, 40);
  EXPECT_EQ(info->Install->Err, "disk");
  EXPECT_EQ(common::json::EncodeValue(*info),
            R"({"id":"install-1","download":{"progress":100,"url":"u"},)"
            R"("install":{"progress":40,"name":"n","err":"disk"}})");
}

TEST_F(OperationsClientTest, RemovesTheDeploymentByProjectInstanceAndType) {
  server_->SetServiceInfo(nlohmann::json::parse(
      R"({"runEnv":"docker","services":[{"name":"p1-i1-modbus","state":"running"}]})"));
  HttpOperationsClient client(Settings());
  auto states = client.GetServiceInfo();
  ASSERT_TRUE(states.ok()) << states.error().Error();
  EXPECT_EQ(states->RunEnv, "docker");
  ASSERT_EQ(states->Services.size(), 1u);

  ASSERT_TRUE(client.RemoveDeployment("p1", "i1", "modbus").ok());
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].path, "/api/backend/driver/p1-i1-modbus");
  EXPECT_TRUE(requests[1].signature_ok);
  states = client.GetServiceInfo();
  ASSERT_TRUE(states.ok());
  EXPECT_TRUE(states->Services.empty());

  // Ids cannot reach another path.
  ASSERT_TRUE(client.RemoveDeployment("../x", "i1/..", "modbus").ok());
  EXPECT_EQ(server_->Requests().back().path, "/api/backend/driver/..%2Fx-i1%2F..-modbus");
}

TEST_F(OperationsClientTest, HangingBackendIsBoundedByTheTimeout) {
  server_->Script(ops_sim::kRouteDrivers, {200, "[]", "application/json", milliseconds(10000)});
  server_->Script(ops_sim::kRouteService, {200, "{}", "application/json", milliseconds(10000)});
  auto settings = Settings();
  settings.timeout = milliseconds(300);
  HttpOperationsClient client(settings);

  auto started = std::chrono::steady_clock::now();
  auto list = client.Query("p1");
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(3000));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Code, kCodeDriverRequest);
  EXPECT_EQ(list.error().Error().find("signature"), std::string::npos)
      << "the signed URL stays out of error texts";

  auto states = client.GetServiceInfo();
  ASSERT_FALSE(states.ok());
  EXPECT_TRUE(states.error().IsPlain()) << "the transport error itself";

  // The client stays usable.
  server_->ClearScripts();
  EXPECT_TRUE(client.Query("p1").ok());
}

TEST_F(OperationsClientTest, BadKeyGivesEachCallsSigningCode) {
  auto settings = Settings();
  settings.private_key = "not a key";
  HttpOperationsClient client(settings);
  auto list = client.Query("p1");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Code, kCodeDriverSign);
  EXPECT_NE(list.error().Error().find("PKCS#1"), std::string::npos) << list.error().Error();
  auto states = client.GetServiceInfo();
  ASSERT_FALSE(states.ok());
  EXPECT_EQ(states.error().Code, kCodeServiceSign);
  auto removal = client.RemoveDeployment("p1", "i1", "modbus");
  ASSERT_FALSE(removal.ok());
  EXPECT_EQ(removal.error().Code, kCodeRemoveSign);
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(OperationsClientTest, UnreachableBackendIsARequestFailure) {
  auto settings = Settings();
  server_->Stop();  // the port is now closed
  HttpOperationsClient client(settings);
  auto list = client.Query("p1");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Code, kCodeDriverRequest);
  auto removal = client.RemoveDeployment("p1", "i1", "modbus");
  ASSERT_FALSE(removal.ok());
  EXPECT_TRUE(removal.error().IsPlain());
}

}  // namespace
}  // namespace platform::ops
