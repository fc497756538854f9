#include "driver/router/router.h"

#include "service/http/respond.h"

namespace driver::router {

// Mounts the service's REST routes under the "/driver" prefix; for now this is only the driver
// list, read for the request's project.
common::Status Router::Register(service::http::Router& router) {
  auto g = router.Group(kPrefix);
  // The rest of the REST API joins here as its services land.
  g.GET("/driver/list",
        [this](service::http::Ctx& c) {
          service::http::ResJSON(c, 200, driver_.FindDrivers(service::http::GetProjectName(c)));
        },
        {"查询驱动列表", "驱动", "", "Driver"});
  return common::OkStatus();
}

void GrpcRouter::Register(service::grpcserver::GrpcServer& server,
                          std::shared_ptr<const service::grpcserver::UnaryChain> chain) {
  // Kept as a member because the deps hold *chain_ by reference, and the provider must not outlive
  // it.
  chain_ = std::move(chain);
  provider::DriverProviderDeps deps{driver_, workers_, *chain_};
  deps.auth = auth_;
  deps.tables = tables_;
  // The router keeps ownership while the server gets a raw pointer.
  provider_ = std::make_unique<provider::DriverProvider>(
      deps, provider::DriverProviderOptions{unary_timeout_});
  server.AddService(provider_.get());
}

}  // namespace driver::router
