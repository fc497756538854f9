#pragma once

// The service library's configuration record (section `App`) and its sub-sections. Every module
// receives its own sub-struct by value; nothing reads the process-wide record directly. Field
// names are the configuration keys (matched without regard to letter case when loading).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace service::config {

using StringMap = std::map<std::string, std::string>;

// App.Etcd
struct EtcdSettings {
  std::vector<std::string> Endpoints;  // etcd endpoint addresses, host:port
  int64_t DialTimeout = 0;             // seconds
  std::string Username;
  std::string Password;  // secret
};

// App.Log
struct LogConfig {
  int64_t Level = 0;           // most verbose level written: 0 panic ... 6 trace
  std::string Format;          // "json" for the JSON form, anything else the text form
  std::string Output;          // "stdout", "stderr" or "file"
  std::string OutputFile;      // base path of the log file for "file"
  int64_t MaxAge = 0;          // minutes; rotated files older than this are deleted
  int64_t RotationTime = 0;    // minutes; length of one file's period
  int64_t RotationSize = 0;    // bytes; 0 for no size limit
  uint64_t RotationCount = 0;  // keep at most this many files
  bool EnableHook = false;     // accepted, no effect
  std::vector<std::string> HookLevels;  // accepted, no effect
  std::string Hook;                     // accepted, no effect
  int64_t HookMaxThread = 0;            // accepted, no effect
  int64_t HookMaxBuffer = 0;            // accepted, no effect
};

// App.Database.MySQL
struct MySQLConfig {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;  // secret
  std::string DBName;
  std::string Parameters;  // appended after "?" in the connection text
};

// App.Database.Postgres
struct PostgresConfig {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;  // secret
  std::string DBName;
  std::string SSLMode;
};

// App.Database.Sqlite3
struct Sqlite3Config {
  std::string Path;  // database file; its folder is created when missing
};

// App.Database
struct DBConfig {
  bool Debug = false;          // log every SQL statement
  int64_t LogLevel = 0;        // 1 silent, 2 errors, 3 warnings, 4 everything; 0 means 3
  std::string DBType;          // "mysql", "postgres" or "sqlite3", exactly
  int64_t MaxLifetime = 0;     // seconds a pooled connection lives at most
  int64_t MaxOpenConns = 0;    // most open connections
  int64_t MaxIdleConns = 0;    // most idle connections
  std::string TablePrefix;     // accepted, no effect
  bool EnableAutoMigrate = false;  // accepted, no effect
  MySQLConfig MySQL;
  PostgresConfig Postgres;
  Sqlite3Config Sqlite3;
};

// App.JWTAuth
struct JWTAuthConfig {
  bool Enable = false;        // accepted, no effect
  std::string SigningMethod;  // "HS256", "HS384", anything else HS512
  std::string SigningKey;     // secret: HMAC key
  int64_t Expired = 0;        // seconds a generated token lives
  std::string Store;          // accepted, no effect
  std::string FilePath;       // accepted, no effect
  int64_t RedisDB = 0;        // accepted, no effect
  std::string RedisPrefix;    // prefix of revocation keys in Redis
};

// App.Redis
struct RedisConfig {
  std::string Type;                // "cluster" in any letter case selects cluster mode
  std::vector<std::string> Addrs;  // host:port; a single node uses the first
  std::string Password;            // secret
  int64_t PoolSize = 0;            // connections per node; 0 picks a default
};

// App.Server.HTTP
struct HTTPServerConfig {
  std::string Host;
  int64_t Port = 0;
  uint64_t Timeout = 0;  // seconds per request; 0 for none
  std::string CertFile;        // accepted, no effect
  std::string KeyFile;         // accepted, no effect
  int64_t ShutdownTimeout = 0;  // accepted, no effect
  int64_t MaxContentLength = 0;  // accepted, no effect
  int64_t MaxLoggerLength = 0;   // accepted, no effect
};

// App.Server.GRPC
struct GRPCServerConfig {
  std::string Host;
  int64_t Port = 0;
  int64_t Timeout = 0;  // seconds per unary call; 0 for none
  int64_t Limit = 0;    // MiB, largest message in each direction; 0 means 16
};

// App.Server
struct ServerConfig {
  StringMap Metadata;  // registry metadata of the primary instance
  HTTPServerConfig HTTP;
  GRPCServerConfig GRPC;
};

// One entry of App.Endpoints: an extra advertised host.
struct EndpointConfig {
  StringMap Metadata;
  std::string Host;
};

// App.Root
struct RootConfig {
  std::string UserName;  // user for whom platform-manager tokens are exchanged
};

// App.CORS
struct CORSConfig {
  bool Enable = false;
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;  // seconds
};

// App.GZIP
struct GZIPConfig {
  bool Enable = false;
  std::vector<std::string> ExcludedExtentions;
  std::vector<std::string> ExcludedPaths;
};

// App.API.Services.<name>
struct APIServiceConfig {
  StringMap Metadata;
};

// App.API: the platform API client.
struct APIConfig {
  StringMap Metadata;  // metadata a remote instance must match
  std::map<std::string, APIServiceConfig> Services;  // per-service override of Metadata
  std::string Type;       // "tenant" or "project"
  std::string ProjectId;  // project of a "project" key
  std::string AK;         // access key
  std::string SK;         // secret: secret key
  uint64_t Timeout = 0;   // seconds per call; 0 means 120
};

// App: the service library's section.
struct Config {
  std::string ServerName;  // registration name; must not be empty
  std::string RunMode;     // "debug", "release" or "test"; empty means "debug"
  std::string EtcdConfig;  // etcd key prefix of configuration documents
  EtcdSettings Etcd;
  bool PrintConfig = false;  // print the effective configuration at start
  bool Swagger = false;      // serve the Swagger UI and document
  LogConfig Log;
  DBConfig Database;
  JWTAuthConfig JWTAuth;
  RedisConfig Redis;
  ServerConfig Server;
  std::vector<EndpointConfig> Endpoints;
  std::string LocaleDir;  // folder of message catalogues (<language tag>.yaml)
  RootConfig Root;
  CORSConfig CORS;
  GZIPConfig GZIP;
  APIConfig API;
};

}  // namespace service::config
