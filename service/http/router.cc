/*
 * Matches request paths against per-method segment tries and runs the handler chain stored with
 * the matched route. Groups build chains by copying their middleware list, so Handle freezes the
 * middlewares in force at that moment into the route. Add inserts the pattern into the method's
 * trie, and Serve finds it through Match and Walk, then drives the chain with Ctx::Next. An
 * unmatched request gets a trailing-slash redirect when the other spelling matches; otherwise it
 * runs the router's not-found chain.
 */
#include "service/http/router.h"

#include <stdexcept>

namespace service::http {

std::string Ctx::Param(std::string_view name) const {
  // Linear scan over the matched parameters in path order; the first pair with the name wins.
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::string Ctx::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

void Ctx::Next() {
  // Handlers share one index. A middleware that calls Next runs the rest of the chain itself, so
  // when it returns the outer loop finds index_ at the end and stops. Without Next, this loop goes
  // on to the following handler. aborted_, set by Abort or Write, stops the chain after the
  // current handler.
  while (chain_ != nullptr && index_ < chain_->size() && !aborted_) {
    const Handler& h = (*chain_)[index_++];
    h(*this);
  }
}

void Ctx::Write(int status, std::string_view content_type, std::string body) {
  response_.status = status;
  if (!content_type.empty()) response_.headers.Set("Content-Type", std::string(content_type));
  response_.body = std::move(body);
  written_ = true;
  aborted_ = true;
}

std::string JoinPaths(std::string_view base, std::string_view path) {
  // An empty path returns base unchanged, even an empty base.
  if (path.empty()) return std::string(base);
  std::string out(base);
  // Exactly one slash joins the parts: "/driver/" + "list" and "/driver" + "/list" both give
  // "/driver/list".
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (path.front() != '/') out += '/';
  out += path;
  // Keep a trailing slash only when the route asks for it.
  return out.empty() ? "/" : out;
}

// A segment trie: static children by text, at most one ":param" child and one "*catchall".
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  // One name per parameter position; Add rejects a second, different name at the same node.
  std::string param_name;
  std::unique_ptr<Node> catch_all;
  std::string catch_all_name;
  // Set only on the node where a pattern ends, and points into route_store_.
  const Route* route = nullptr;
};

namespace {

std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t i = 0;
  // "" and "/" both give a single empty segment, which is how a root pattern is stored: as a
  // static child named "".
  if (!path.empty() && path.front() == '/') i = 1;
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) {
      segments.push_back(path.substr(i));
      break;
    }
    segments.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return segments;  // "/a/b/" gives a, b, "" (the trailing slash is a segment of its own)
}

}  // namespace

Router::Router() : RouterGroup(this, "", std::make_shared<std::vector<Handler>>()) {}
Router::~Router() = default;

void RouterGroup::Use(Handler middleware) {
  // Copy on write: routes and groups made earlier keep the chain they were made with.
  auto chain = std::make_shared<std::vector<Handler>>(*middlewares_);
  chain->push_back(std::move(middleware));
  middlewares_ = std::move(chain);
  // Only the router's own list feeds the not-found chain. It is rebuilt here so middlewares added
  // after NoRoute still run before the not-found handler.
  if (router_ == this) {
    router_->no_route_chain_ = *middlewares_;
    if (router_->no_route_) router_->no_route_chain_.push_back(router_->no_route_);
  }
}

RouterGroup RouterGroup::Group(std::string_view prefix, std::vector<Handler> middlewares) {
  // The sub-group starts from a copy of this group's list plus its own middlewares, so later Use
  // calls on either group do not reach the other.
  auto chain = std::make_shared<std::vector<Handler>>(*middlewares_);
  for (auto& m : middlewares) chain->push_back(std::move(m));
  return RouterGroup(router_, JoinPaths(prefix_, prefix), std::move(chain));
}

void RouterGroup::Handle(std::string method, std::string_view path, Handler handler, RouteDoc doc) {
  // A snapshot of the middlewares as they are now, with the handler last.
  std::vector<Handler> chain = *middlewares_;
  chain.push_back(std::move(handler));
  router_->Add(std::move(method), JoinPaths(prefix_, path), std::move(chain), std::move(doc));
}

void Router::NoRoute(Handler handler) {
  no_route_ = std::move(handler);
  no_route_chain_ = *middlewares_;
  no_route_chain_.push_back(no_route_);
}

void Router::Add(std::string method, std::string pattern, std::vector<Handler> chain,
                 RouteDoc doc) {
  auto& root = trees_[method];
  // The first route of a method creates that method's tree.
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  for (std::string_view seg : Split(pattern)) {
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      if (node->param && node->param_name != name) {
        throw std::invalid_argument("route " + pattern + ": parameter :" + name +
                                    " conflicts with :" + node->param_name);
      }
      if (!node->param) node->param = std::make_unique<Node>();
      node->param_name = name;
      node = node->param.get();
    } else if (!seg.empty() && seg.front() == '*') {
      if (!node->catch_all) node->catch_all = std::make_unique<Node>();
      node->catch_all_name = std::string(seg.substr(1));
      node = node->catch_all.get();
      // A catch-all takes the rest of the path, so any pattern segments after it are not inserted.
      break;
    } else {
      auto it = node->statics.find(seg);
      if (it == node->statics.end()) {
        it = node->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      }
      node = it->second.get();
    }
  }
  if (node->route != nullptr) {
    throw std::invalid_argument("route " + method + " " + pattern + " is registered twice");
  }
  // Routes live behind unique_ptr, so the node's pointer stays valid as route_store_ grows.
  route_store_.push_back(std::make_unique<Route>(Route{pattern, std::move(chain)}));
  node->route = route_store_.back().get();
  routes_.push_back(RouteInfo{std::move(method), std::move(pattern), std::move(doc)});
}

const Router::Route* Router::Walk(const Node* node, const std::vector<std::string_view>& segs,
                                  size_t i, std::string_view path,
                                  std::vector<std::pair<std::string, std::string>>* params) {
  // All segments are used up: this is a match only if a route ends at this node.
  if (i == segs.size()) return node->route;
  std::string_view seg = segs[i];
  // Static children are tried first. If the deeper walk fails, the parameter and catch-all
  // branches below are still tried.
  if (auto s = node->statics.find(seg); s != node->statics.end()) {
    if (const Route* r = Walk(s->second.get(), segs, i + 1, path, params)) return r;
  }
  // A parameter never matches an empty segment, so "/driver/" does not match "/driver/:id". A
  // failed deeper walk pops its value again.
  if (node->param && !seg.empty()) {
    params->emplace_back(node->param_name, std::string(seg));
    if (const Route* r = Walk(node->param.get(), segs, i + 1, path, params)) return r;
    params->pop_back();
  }
  // Only a catch-all that ends a route matches, and it takes whatever is left, even nothing.
  if (node->catch_all && node->catch_all->route) {
    // The rest of the path, with its leading slash.
    size_t offset = 0;
    // For "/driver/swagger/index.html" with the catch-all at i = 2, offset = 7 + 8 = 15, so the
    // substring from 16 gives "index.html", answered as "/index.html".
    for (size_t k = 0; k < i; ++k) offset += segs[k].size() + 1;
    params->emplace_back(node->catch_all_name,
                         "/" + std::string(path.substr(std::min(path.size(), offset + 1))));
    return node->catch_all->route;
  }
  return nullptr;
}

// Depth-first: static before parameter before catch-all, backtracking on dead ends.
const Router::Route* Router::Match(const std::string& method, std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>* params) const {
  auto it = trees_.find(method);
  if (it == trees_.end()) return nullptr;
  return Walk(it->second.get(), Split(path), 0, path, params);
}

void Router::Serve(Ctx& ctx) {
  const std::string& method = ctx.request().method;
  const std::string& path = ctx.request().path;
  std::vector<std::pair<std::string, std::string>> params;
  if (const Route* route = Match(method, path, &params)) {
    ctx.params_ = std::move(params);
    ctx.full_path_ = route->pattern;
    ctx.chain_ = &route->chain;
    ctx.index_ = 0;
    ctx.Next();
    return;
  }
  if (path.size() > 1) {
    std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    std::vector<std::pair<std::string, std::string>> ignored;
    if (Match(method, other, &ignored) != nullptr) {
      std::string location = other;
      if (!ctx.request().raw_query.empty()) location += "?" + ctx.request().raw_query;
      ctx.SetHeader("Location", location);
      // GET gets 301. Other methods get 307, which makes clients repeat the method and body.
      ctx.Write(method == "GET" ? 301 : 307, "", "");
      return;
    }
  }
  ctx.chain_ = &no_route_chain_;
  ctx.index_ = 0;
  ctx.Next();
  // A not-found chain that wrote nothing and left the status at 200 ends as 404.
  if (!ctx.Written() && ctx.response().status == 200) ctx.response().status = 404;
}

}  // namespace service::http
