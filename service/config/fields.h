#pragma once

// Field lists of the configuration records. Each record names its fields once, in declared
// order, with the key names of the configuration; the decoder (writes) and the printer (reads)
// both walk these lists, so a field added to a record and listed here is loaded and printed
// alike. `v(name, member)` is called once per field; nested records, lists and maps are handed
// over as they are and the visitor recurses.
//
// Records of other modules (the driver's own sections) add their lists as overloads of
// VisitFields in their own namespace; they are found by argument-dependent lookup.

#include <concepts>
#include <type_traits>

#include "service/config/config.h"

namespace service::config {

// `S` is `T` or `const T`, so one list serves both decoding and printing.
template <class S, class T>
concept RecordOf = std::same_as<std::remove_const_t<S>, T>;

void VisitFields(RecordOf<EtcdSettings> auto& c, auto&& v) {
  v("Endpoints", c.Endpoints);
  v("DialTimeout", c.DialTimeout);
  v("Username", c.Username);
  v("Password", c.Password);
}

void VisitFields(RecordOf<LogConfig> auto& c, auto&& v) {
  v("Level", c.Level);
  v("Format", c.Format);
  v("Output", c.Output);
  v("OutputFile", c.OutputFile);
  v("MaxAge", c.MaxAge);
  v("RotationTime", c.RotationTime);
  v("RotationSize", c.RotationSize);
  v("RotationCount", c.RotationCount);
  v("EnableHook", c.EnableHook);
  v("HookLevels", c.HookLevels);
  v("Hook", c.Hook);
  v("HookMaxThread", c.HookMaxThread);
  v("HookMaxBuffer", c.HookMaxBuffer);
}

void VisitFields(RecordOf<MySQLConfig> auto& c, auto&& v) {
  v("Host", c.Host);
  v("Port", c.Port);
  v("User", c.User);
  v("Password", c.Password);
  v("DBName", c.DBName);
  v("Parameters", c.Parameters);
}

void VisitFields(RecordOf<PostgresConfig> auto& c, auto&& v) {
  v("Host", c.Host);
  v("Port", c.Port);
  v("User", c.User);
  v("Password", c.Password);
  v("DBName", c.DBName);
  v("SSLMode", c.SSLMode);
}

void VisitFields(RecordOf<Sqlite3Config> auto& c, auto&& v) { v("Path", c.Path); }

void VisitFields(RecordOf<DBConfig> auto& c, auto&& v) {
  v("Debug", c.Debug);
  v("LogLevel", c.LogLevel);
  v("DBType", c.DBType);
  v("MaxLifetime", c.MaxLifetime);
  v("MaxOpenConns", c.MaxOpenConns);
  v("MaxIdleConns", c.MaxIdleConns);
  v("TablePrefix", c.TablePrefix);
  v("EnableAutoMigrate", c.EnableAutoMigrate);
  v("MySQL", c.MySQL);
  v("Postgres", c.Postgres);
  v("Sqlite3", c.Sqlite3);
}

void VisitFields(RecordOf<JWTAuthConfig> auto& c, auto&& v) {
  v("Enable", c.Enable);
  v("SigningMethod", c.SigningMethod);
  v("SigningKey", c.SigningKey);
  v("Expired", c.Expired);
  v("Store", c.Store);
  v("FilePath", c.FilePath);
  v("RedisDB", c.RedisDB);
  v("RedisPrefix", c.RedisPrefix);
}

void VisitFields(RecordOf<RedisConfig> auto& c, auto&& v) {
  v("Type", c.Type);
  v("Addrs", c.Addrs);
  v("Password", c.Password);
  v("PoolSize", c.PoolSize);
}

void VisitFields(RecordOf<HTTPServerConfig> auto& c, auto&& v) {
  v("Host", c.Host);
  v("Port", c.Port);
  v("Timeout", c.Timeout);
  v("CertFile", c.CertFile);
  v("KeyFile", c.KeyFile);
  v("ShutdownTimeout", c.ShutdownTimeout);
  v("MaxContentLength", c.MaxContentLength);
  v("MaxLoggerLength", c.MaxLoggerLength);
}

void VisitFields(RecordOf<GRPCServerConfig> auto& c, auto&& v) {
  v("Host", c.Host);
  v("Port", c.Port);
  v("Timeout", c.Timeout);
  v("Limit", c.Limit);
}

void VisitFields(RecordOf<ServerConfig> auto& c, auto&& v) {
  v("Metadata", c.Metadata);
  v("HTTP", c.HTTP);
  v("GRPC", c.GRPC);
}

void VisitFields(RecordOf<EndpointConfig> auto& c, auto&& v) {
  v("Metadata", c.Metadata);
  v("Host", c.Host);
}

void VisitFields(RecordOf<RootConfig> auto& c, auto&& v) { v("UserName", c.UserName); }

void VisitFields(RecordOf<CORSConfig> auto& c, auto&& v) {
  v("Enable", c.Enable);
  v("AllowOrigins", c.AllowOrigins);
  v("AllowMethods", c.AllowMethods);
  v("AllowHeaders", c.AllowHeaders);
  v("AllowCredentials", c.AllowCredentials);
  v("MaxAge", c.MaxAge);
}

void VisitFields(RecordOf<GZIPConfig> auto& c, auto&& v) {
  v("Enable", c.Enable);
  v("ExcludedExtentions", c.ExcludedExtentions);
  v("ExcludedPaths", c.ExcludedPaths);
}

void VisitFields(RecordOf<APIServiceConfig> auto& c, auto&& v) { v("Metadata", c.Metadata); }

void VisitFields(RecordOf<APIConfig> auto& c, auto&& v) {
  v("Metadata", c.Metadata);
  v("Services", c.Services);
  v("Type", c.Type);
  v("ProjectId", c.ProjectId);
  v("AK", c.AK);
  v("SK", c.SK);
  v("Timeout", c.Timeout);
}

void VisitFields(RecordOf<Config> auto& c, auto&& v) {
  v("ServerName", c.ServerName);
  v("RunMode", c.RunMode);
  v("EtcdConfig", c.EtcdConfig);
  v("Etcd", c.Etcd);
  v("PrintConfig", c.PrintConfig);
  v("Swagger", c.Swagger);
  v("Log", c.Log);
  v("Database", c.Database);
  v("JWTAuth", c.JWTAuth);
  v("Redis", c.Redis);
  v("Server", c.Server);
  v("Endpoints", c.Endpoints);
  v("LocaleDir", c.LocaleDir);
  v("Root", c.Root);
  v("CORS", c.CORS);
  v("GZIP", c.GZIP);
  v("API", c.API);
}

}  // namespace service::config
