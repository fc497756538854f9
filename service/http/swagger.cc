/*
 * Turns the router's route table into a Swagger 2.0 JSON document and serves it, with the embedded
 * UI files, from one catch-all GET route. SwaggerPath rewrites each route pattern relative to the
 * base path. SwaggerDocument builds one operation per route, with bare object schemas for named
 * bodies and results. The route handler builds the document once, on the first request for it, and
 * keeps the text.
 */
#include "service/http/swagger.h"

#include <memory>
#include <mutex>
#include <utility>

#include "common/json.h"

#include "service/http/respond.h"

namespace service::http {

namespace {

using common::json::Ordered;

// "/driver/driver/:id/tag" -> "/driver/{id}/tag" plus the parameter names; false for routes the
// document cannot express (outside the base path, catch-alls).
bool SwaggerPath(std::string_view pattern, std::string* path, std::vector<std::string>* params) {
  std::string_view base = kSwaggerBasePath;
  // After the base path is stripped, "/driver/driver/:id/tag" leaves "/driver/:id/tag". That is
  // walked as the segments "driver", ":id" and "tag" into "/driver/{id}/tag", with params {"id"}.
  // The pattern "/driver" itself leaves "/".
  if (pattern.substr(0, base.size()) != base) return false;
  std::string_view rest = pattern.substr(base.size());
  if (rest.empty()) rest = "/";
  if (rest.front() != '/') return false;  // "/driverX" is not under "/driver"
  path->clear();
  size_t i = 0;
  while (i < rest.size()) {
    size_t slash = rest.find('/', i + 1);
    std::string_view seg =
        rest.substr(i + 1, slash == std::string_view::npos ? slash : slash - i - 1);
    *path += '/';
    // A catch-all segment rejects the whole route.
    if (!seg.empty() && seg.front() == '*') return false;
    if (!seg.empty() && seg.front() == ':') {
      params->emplace_back(seg.substr(1));
      *path += "{" + std::string(seg.substr(1)) + "}";
    } else {
      *path += seg;
    }
    if (slash == std::string_view::npos) break;
    i = slash;
  }
  return true;
}

// ASCII-only lowercasing, used for the operation keys, so "GET" becomes "get".
std::string Lower(std::string text) {
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text;
}

Ordered ModelRef(const std::string& name) { return Ordered{{"$ref", "#/definitions/" + name}}; }

// Picked by file suffix; unknown suffixes are sent as binary.
std::string_view ContentType(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "application/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return kJsonContentType;
  return "application/octet-stream";
}

}  // namespace

std::string SwaggerDocument(const std::vector<RouteInfo>& routes) {
  Ordered paths = Ordered::object();
  Ordered definitions = Ordered::object();
  for (const auto& route : routes) {
    std::string path;
    std::vector<std::string> names;
    if (!SwaggerPath(route.path, &path, &names)) continue;

    Ordered op = Ordered::object();
    // Each route becomes one operation under its path and method. A later route with the same path
    // and method replaces an earlier one.
    if (!route.doc.tag.empty()) op["tags"] = Ordered::array({route.doc.tag});
    op["summary"] = route.doc.title;
    Ordered parameters = Ordered::array();
    for (const auto& name : names) {
      parameters.push_back(
          Ordered{{"type", "string"}, {"name", name}, {"in", "path"}, {"required", true}});
    }
    if (!route.doc.body.empty()) {
      parameters.push_back(Ordered{{"name", "body"},
                                   {"in", "body"},
                                   {"required", true},
                                   {"schema", ModelRef(route.doc.body)}});
      // A named body or result type only gets a bare object definition, enough for its $ref to
      // resolve.
      definitions[route.doc.body] = Ordered{{"type", "object"}};
    }
    if (!parameters.empty()) op["parameters"] = std::move(parameters);
    Ordered ok{{"description", "OK"}};
    if (!route.doc.result.empty()) {
      ok["schema"] = ModelRef(route.doc.result);
      definitions[route.doc.result] = Ordered{{"type", "object"}};
    }
    op["responses"] = Ordered{{"200", std::move(ok)}};
    paths[path][Lower(route.method)] = std::move(op);
  }

  Ordered doc = Ordered::object();
  doc["swagger"] = "2.0";
  doc["info"] = Ordered{{"description", kSwaggerDescription},
                        {"title", kSwaggerTitle},
                        {"contact", Ordered::object()},
                        {"version", "1.0"}};
  doc["basePath"] = kSwaggerBasePath;
  doc["consumes"] = Ordered::array({"application/json"});
  doc["produces"] = Ordered::array({"application/json"});
  doc["paths"] = std::move(paths);
  if (!definitions.empty()) doc["definitions"] = std::move(definitions);
  return common::json::Encode(doc, {.indent = 4});
}

void RegisterSwagger(Router& router) {
  struct Document {
    std::once_flag once;
    std::string text;
  };
  // The document and its once_flag live in a block owned by the handler closure, and once_flag
  // keeps concurrent first requests from building it twice. The router pointer is kept, so the
  // router must outlive this route.
  auto document = std::make_shared<Document>();
  const Router* table = &router;
  router.GET(std::string(kSwaggerPrefix) + "*any", [document, table](Ctx& c) {
    std::string name = c.Param("any");
    // The catch-all value may begin with '/'; that is dropped so the name compares with the asset
    // names.
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (name == "doc.json") {
      // Built on first use so that routes registered after this one are listed too.
      std::call_once(document->once, [&] { document->text = SwaggerDocument(table->routes()); });
      c.Write(200, kJsonContentType, document->text);
      return;
    }
    if (name.empty()) name = "index.html";
    // Without embedded assets, every UI path, including the index, answers 404 with the setup
    // hint. Otherwise the name is matched against each asset in turn.
    auto assets = internal::EmbeddedSwaggerAssets();
    if (assets.empty()) {
      c.Write(404, "text/plain; charset=utf-8", kSwaggerAssetsMissing);
      return;
    }
    for (const auto& asset : assets) {
      if (name == asset.name) {
        c.Write(200, ContentType(name), std::string(asset.data, asset.size));
        return;
      }
    }
    c.Write(404, "text/plain; charset=utf-8", "404 page not found");
  });
}

}  // namespace service::http
