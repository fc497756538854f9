#pragma once

// Router: the HTTP route table. Routes are method + path pattern ("/driver/:id/change/config",
// "/driver/swagger/*any") + the middlewares in force when the route was added + a handler, plus
// documentation (title, tag) that the Swagger document is generated from. Middlewares added to
// the router or a group apply to routes added after them, as in the usual Go routers, so routes
// added first (the runtime endpoints) carry none.
//
// Ctx is one request's exchange: request, response, request context, path parameters, a value
// store, and the position in the handler chain. A handler calls Next() to run the rest of the
// chain (middlewares) or writes the answer, which ends the chain.
//
// Built at start-up on one thread; Serve() is then called from many threads at once.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/context.h"

#include "service/http/message.h"

namespace service::http {

class Ctx;
using Handler = std::function<void(Ctx&)>;

// Turns a business code into the message of the request's language (installed per request by
// the localisation middleware). Implementations are read-only after start.
class Localizer {
 public:
  virtual ~Localizer() = default;
  // The message for `code` with template data, or nullopt when the catalogue has none.
  virtual std::optional<std::string> Localize(std::string_view language, int code,
                                              const nlohmann::json* data) const = 0;
};

class Ctx {
 public:
  Ctx(Request& request, Response& response, common::Context context)
      : request_(request), response_(response), context_(std::move(context)) {}

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  Response& response() { return response_; }

  // The request context: deadline of the server's per-request timeout, trace id, values.
  const common::Context& context() const { return context_; }
  void set_context(common::Context context) { context_ = std::move(context); }

  // Path parameter `name` (without its ":" or "*"), or an empty text.
  std::string Param(std::string_view name) const;
  std::string Query(std::string_view name) const { return request_.Query(name); }
  std::string Header(std::string_view name) const { return request_.headers.Get(name); }
  void SetHeader(std::string name, std::string value) {
    response_.headers.Set(std::move(name), std::move(value));
  }

  // Per-request values shared by middlewares and handlers.
  void Set(const std::string& key, std::string value) { values_[key] = std::move(value); }
  std::string Get(const std::string& key) const;

  // Runs the rest of the chain.
  void Next();
  // Stops the chain after the current handler.
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }

  // Sets the answer and ends the chain.
  void Write(int status, std::string_view content_type, std::string body);
  bool Written() const { return written_; }

  // The localisation of this request's answers (absent without a message catalogue).
  void SetLocalizer(const Localizer* localizer, std::string language) {
    localizer_ = localizer;
    language_ = std::move(language);
  }
  const Localizer* localizer() const { return localizer_; }
  const std::string& language() const { return language_; }

  // The matched route's pattern, e.g. "/driver/:id"; empty for the not-found answer.
  const std::string& FullPath() const { return full_path_; }

 private:
  friend class Router;

  Request& request_;
  Response& response_;
  common::Context context_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::map<std::string, std::string> values_;
  const std::vector<Handler>* chain_ = nullptr;
  size_t index_ = 0;
  bool aborted_ = false;
  bool written_ = false;
  std::string full_path_;
  const Localizer* localizer_ = nullptr;
  std::string language_;
};

// What the Swagger document says about a route.
struct RouteDoc {
  std::string title;   // summary line
  std::string tag;     // group in the UI
  std::string body;    // name of the request body model, if any
  std::string result;  // name of the success result model, if any
};

struct RouteInfo {
  std::string method;
  std::string path;
  RouteDoc doc;
};

class Router;

class RouterGroup {
 public:
  // Adds a middleware for routes added to this group (and its sub-groups) from now on.
  void Use(Handler middleware);
  RouterGroup Group(std::string_view prefix, std::vector<Handler> middlewares = {});

  void Handle(std::string method, std::string_view path, Handler handler, RouteDoc doc = {});
  void GET(std::string_view path, Handler h, RouteDoc doc = {}) {
    Handle("GET", path, std::move(h), std::move(doc));
  }
  void POST(std::string_view path, Handler h, RouteDoc doc = {}) {
    Handle("POST", path, std::move(h), std::move(doc));
  }
  void PUT(std::string_view path, Handler h, RouteDoc doc = {}) {
    Handle("PUT", path, std::move(h), std::move(doc));
  }
  void PATCH(std::string_view path, Handler h, RouteDoc doc = {}) {
    Handle("PATCH", path, std::move(h), std::move(doc));
  }
  void DELETE(std::string_view path, Handler h, RouteDoc doc = {}) {
    Handle("DELETE", path, std::move(h), std::move(doc));
  }

  const std::string& prefix() const { return prefix_; }

 protected:
  RouterGroup(Router* router, std::string prefix, std::shared_ptr<std::vector<Handler>> chain)
      : router_(router), prefix_(std::move(prefix)), middlewares_(std::move(chain)) {}

  Router* router_;
  std::string prefix_;
  std::shared_ptr<std::vector<Handler>> middlewares_;
};

class Router : public RouterGroup {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The handler of requests that match no route. The router's own middlewares run before it.
  void NoRoute(Handler handler);

  // Dispatches one request: the matching route's chain, a trailing-slash redirect (301 for GET,
  // 307 otherwise) when only the other spelling exists, or the not-found chain.
  void Serve(Ctx& ctx);

  const std::vector<RouteInfo>& routes() const { return routes_; }

 private:
  friend class RouterGroup;
  struct Node;
  struct Route {
    std::string pattern;
    std::vector<Handler> chain;
  };
  void Add(std::string method, std::string pattern, std::vector<Handler> chain, RouteDoc doc);
  const Route* Match(const std::string& method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* params) const;
  static const Route* Walk(const Node* node, const std::vector<std::string_view>& segs, size_t i,
                           std::string_view path,
                           std::vector<std::pair<std::string, std::string>>* params);

  std::map<std::string, std::unique_ptr<Node>> trees_;  // per method
  std::vector<std::unique_ptr<Route>> route_store_;
  std::vector<RouteInfo> routes_;
  Handler no_route_;
  std::vector<Handler> no_route_chain_;
};

// Path helpers shared with the middlewares.
std::string JoinPaths(std::string_view base, std::string_view path);

}  // namespace service::http
