#pragma once

// The service's routes: the REST routes under "/driver" and the gRPC service
// driver.DriverService. Owned by the injector; the objects they reach must outlive them.

#include <chrono>
#include <memory>

#include "service/app/app.h"
#include "service/auth/auther.h"
#include "service/executor/thread_pool.h"

#include "driver/bll/driver.h"
#include "driver/grpc/provider/driver_provider.h"

namespace driver::router {

inline constexpr const char* kPrefix = "/driver";

class Router : public service::app::IRouter {
 public:
  explicit Router(bll::Driver& driver) : driver_(driver) {}

  // service::app::IRouter
  std::string Prefixes() const override { return kPrefix; }
  common::Status Register(service::http::Router& router) override;

 private:
  bll::Driver& driver_;
};

// Registers the DriverProvider; it is built here because it runs its unary calls through the
// host's middleware chain, which exists only once the gRPC server is being set up.
class GrpcRouter : public service::app::GrpcIRouter {
 public:
  // `tables` may be null (record updates are then refused as not available).
  GrpcRouter(bll::Driver& driver, service::executor::ThreadPool& workers,
             const service::auth::Auther* auth, std::chrono::seconds unary_timeout,
             provider::TableDataUpdater* tables = nullptr)
      : driver_(driver),
        workers_(workers),
        auth_(auth),
        unary_timeout_(unary_timeout),
        tables_(tables) {}

  // service::app::GrpcIRouter
  void Register(service::grpcserver::GrpcServer& server,
                std::shared_ptr<const service::grpcserver::UnaryChain> chain) override;

 private:
  bll::Driver& driver_;
  service::executor::ThreadPool& workers_;
  const service::auth::Auther* auth_;
  std::chrono::seconds unary_timeout_;
  provider::TableDataUpdater* tables_;
  std::shared_ptr<const service::grpcserver::UnaryChain> chain_;
  std::unique_ptr<provider::DriverProvider> provider_;
};

}  // namespace driver::router
