#pragma once

// Injector: every long-lived object of the service, built once at start-up in a fixed order and
// wired by hand here, and nowhere else. Members are declared in build order, so they are
// destroyed in reverse order; each one outlives everything declared after it. Built and torn
// down on the main thread; the objects themselves are shared with the servers' threads.

#include <functional>
#include <memory>

#include "common/result.h"

#include "service/auth/auther.h"
#include "service/auth/redis_revocation_store.h"
#include "service/cron/custom_cron.h"
#include "service/cron/scheduler.h"
#include "service/etcd/client.h"
#include "service/redis/client.h"
#include "service/sql/pool.h"

#include "platform/client/client.h"

#include "driver/bll/driver.h"
#include "driver/config/config.h"
#include "driver/router/platform_tables.h"
#include "driver/router/router.h"

namespace driver::injector {

struct Injector {
  // Outlives everything below: the token store, the caches.
  std::unique_ptr<service::redis::Client> redis;
  std::unique_ptr<service::auth::RedisRevocationStore> revocation_store;
  // The token authenticator of both servers.
  std::unique_ptr<service::auth::Auther> Auth;
  // Registration and service discovery.
  service::etcd::ClientSharedPtr Client;
  service::cron::SchedulerSharedPtr cron;
  std::unique_ptr<service::cron::CustomCron> custom_cron;
  // The platform's services (core, flow, flow-engine, spm), found through etcd.
  std::unique_ptr<platform::Client> GrpcClient;
  // Every store.
  std::shared_ptr<service::sql::Pool> db;

  // Driver control: the registry of connected drivers and the round trips.
  std::unique_ptr<bll::Driver> DriverBll;
  // Record updates asked for by drivers, through the platform client.
  std::unique_ptr<router::PlatformTables> Tables;
  // Routes; the gRPC router owns the DriverProvider.
  std::unique_ptr<router::Router> HttpRouter;
  std::unique_ptr<router::GrpcRouter> GrpcRouter;
  // Runs the unary gRPC calls. Declared last so it is destroyed first: its queued work reaches
  // the provider, which must still exist while the pool drains.
  std::unique_ptr<service::executor::ThreadPool> grpc_workers;
};

struct Built {
  std::unique_ptr<Injector> injector;
  // Closes, in order: database, platform client, cron, etcd, Redis. Failures are logged and the
  // rest still run.
  std::function<void()> cleanup;
};

// Builds the object graph from the loaded configuration. A failing step releases what the
// earlier steps built, newest first, and returns the error.
common::Result<Built> BuildInjector(const config::Config& config);

}  // namespace driver::injector
