#pragma once

// The Swagger 2.0 document of the HTTP API, generated from the router's route table, and the
// Swagger UI that shows it. The UI's files are compiled into the binary at build time, so a
// running service needs no asset folder; a build made without them still serves the document
// and answers the UI paths with a plain 404 that says so.
//
// RegisterSwagger is called once at start-up after every other route is registered. The document
// is built on the first request (the route table is read-only by then) and kept.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/router.h"

namespace service::http {

inline constexpr const char* kSwaggerTitle = "驱动管理管理服务";
inline constexpr const char* kSwaggerDescription = "驱动管理接口文档";
inline constexpr const char* kSwaggerBasePath = "/driver";
inline constexpr const char* kSwaggerPrefix = "/driver/swagger/";
inline constexpr const char* kSwaggerAssetsMissing =
    "swagger ui assets were not installed when this service was built "
    "(run scripts/setup.sh, then rebuild)\n";

// The Swagger 2.0 document (JSON text) for `routes`. Routes outside the base path and catch-all
// routes are left out; ":name" segments become "{name}" path parameters.
std::string SwaggerDocument(const std::vector<RouteInfo>& routes);

// Serves GET /driver/swagger/*: "doc.json" is the document, "" and "index.html" the UI page,
// other names the UI's files.
void RegisterSwagger(Router& router);

namespace internal {
// One file of the UI, embedded by the build.
struct SwaggerAsset {
  const char* name;  // file name under /driver/swagger/
  const char* data;
  size_t size;
};
// The embedded files; empty when the build found no assets.
std::span<const SwaggerAsset> EmbeddedSwaggerAssets();
}  // namespace internal

}  // namespace service::http
