/*
 * Builds the service's object graph from configuration and returns it with one cleanup function.
 * Each fallible step (Redis, etcd, cron, platform client, database) pushes its release onto a
 * cleanup stack right after it succeeds, so a later failure unwinds only what exists. The objects
 * built after the database cannot fail here and borrow references from earlier members.
 */
#include "driver/injector/injector.h"

#include "service/lifecycle/cleanup_stack.h"
#include "service/logger/logger.h"
#include "service/redis/redis_db.h"
#include "service/sql/db.h"

namespace driver::injector {

common::Result<Built> BuildInjector(const config::Config& config) {
  auto injector = std::make_unique<Injector>();
  service::lifecycle::CleanupStack cleanup;
  // On failure the stack releases what was built so far, newest first.
  auto fail = [&cleanup](common::ResponseError error) -> common::Result<Built> {
    // A database failure runs the releases of the platform client, cron, etcd and Redis, while an
    // etcd failure runs only Redis's.
    cleanup.Run();
    return error;
  };

  auto redis = service::redis::NewRedisDB(config.App.Redis);
  if (!redis.ok()) return fail(redis.error());
  injector->redis = std::move(redis->client);
  cleanup.Push("redis", std::move(redis->cleanup));

  // The revocation store and Auther take references to earlier members, so they must be built
  // after Redis.
  injector->revocation_store =
      std::make_unique<service::auth::RedisRevocationStore>(*injector->redis);
  injector->Auth =
      std::make_unique<service::auth::Auther>(config.App.JWTAuth, *injector->revocation_store);

  auto etcd = service::etcd::New(config.App.Etcd);
  if (!etcd.ok()) return fail(etcd.error());
  injector->Client = etcd->client;
  cleanup.Push("etcd", std::move(etcd->cleanup));

  auto cron = service::cron::InitCron();
  if (!cron.ok()) return fail(cron.error());
  injector->cron = cron->scheduler;
  injector->custom_cron = std::make_unique<service::cron::CustomCron>(*injector->cron);
  cleanup.Push("cron", std::move(cron->cleanup));

  auto api = platform::NewClient(injector->Client, config.App.API);
  if (!api.ok()) return fail(api.error());
  injector->GrpcClient = std::move(api->client);
  cleanup.Push("platform", std::move(api->cleanup));

  auto db = service::sql::NewDB(config.App.Database);
  if (!db.ok()) return fail(db.error());
  injector->db = db->pool;
  cleanup.Push("database", std::move(db->cleanup));

  bll::DriverOptions driver_options;
  // A non-positive Service.Timeout falls back to the default: 0 gives kDefaultServiceTimeout
  // seconds, 20 gives 20 seconds.
  driver_options.default_wait = std::chrono::seconds(
      config.Service.Timeout > 0 ? config.Service.Timeout : config::kDefaultServiceTimeout);
  injector->DriverBll = std::make_unique<bll::Driver>(driver_options);
  injector->grpc_workers = std::make_unique<service::executor::ThreadPool>("grpc", 32);
  injector->HttpRouter = std::make_unique<router::Router>(*injector->DriverBll);
  injector->Tables = std::make_unique<router::PlatformTables>(*injector->GrpcClient);
  injector->GrpcRouter = std::make_unique<router::GrpcRouter>(
      *injector->DriverBll, *injector->grpc_workers, injector->Auth.get(),
      std::chrono::seconds(config.App.Server.GRPC.Timeout), injector->Tables.get());

  // The pending releases move into Built::cleanup, and the caller runs them at shutdown.
  return Built{std::move(injector), std::move(cleanup).Release()};
}

}  // namespace driver::injector
