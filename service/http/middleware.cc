/*
 * Provides the trace-id, CORS and gzip middlewares plus the zlib helpers. Each middleware is a
 * Handler lambda that captures its configuration by value. It either answers at once without
 * calling Next, or calls Next and, for gzip, rewrites the response afterwards.
 */
#include "service/http/middleware.h"

#include <zlib.h>

#include <algorithm>

#include "service/logger/logger.h"

namespace service::http {

Handler TraceMiddleware(std::string prefix) {
  return [prefix = std::move(prefix)](Ctx& c) {
    if (c.request().path.rfind(prefix, 0) != 0) {
      c.Next();
      return;
    }
    std::string trace_id = c.Header("X-Request-Id");
    if (trace_id.empty()) trace_id = logger::NewTraceID();
    // A caller's X-Request-Id is reused, otherwise a new id is made. It is set before Next so
    // later handlers log with it. Only paths that start with the prefix get an id, and an empty
    // prefix matches every path.
    c.set_context(c.context().WithTraceId(trace_id));
    c.SetHeader("X-Trace-Id", trace_id);
    c.Next();
  };
}

namespace {

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

bool Contains(const std::vector<std::string>& items, const std::string& value) {
  return std::find(items.begin(), items.end(), value) != items.end();
}

}  // namespace

Handler CorsMiddleware(const config::CORSConfig& config) {
  return [config](Ctx& c) {
    std::string origin = c.Header("Origin");
    if (origin.empty()) {
      c.Next();
      return;
    }
    bool any = Contains(config.AllowOrigins, "*");
    // An Origin that is not in the list, when "*" is absent, gets a bare 403 and the chain stops.
    if (!any && !Contains(config.AllowOrigins, origin)) {
      c.Write(403, "", "");
      return;
    }
    // With credentials the origin is echoed even when "*" is allowed, because browsers reject a
    // wildcard on credentialed requests. The answer then depends on the origin, hence Vary:
    // Origin.
    c.SetHeader("Access-Control-Allow-Origin", any && !config.AllowCredentials ? "*" : origin);
    if (!any || config.AllowCredentials) c.response().headers.Add("Vary", "Origin");
    if (config.AllowCredentials) c.SetHeader("Access-Control-Allow-Credentials", "true");
    bool preflight =
        c.request().method == "OPTIONS" && !c.Header("Access-Control-Request-Method").empty();
    if (preflight) {
      if (!config.AllowMethods.empty()) {
        c.SetHeader("Access-Control-Allow-Methods", Join(config.AllowMethods));
      }
      if (!config.AllowHeaders.empty()) {
        c.SetHeader("Access-Control-Allow-Headers", Join(config.AllowHeaders));
      }
      if (config.MaxAge > 0) c.SetHeader("Access-Control-Max-Age", std::to_string(config.MaxAge));
      c.Write(204, "", "");
      return;
    }
    c.Next();
  };
}

std::string GzipCompress(const std::string& data, int level) {
  z_stream zs{};
  // Window bits 15 + 16 make zlib write a gzip wrapper around the deflate stream.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out;
  // deflateBound plus slack for the gzip header and trailer lets a single Z_FINISH call finish the
  // stream. Any other result returns empty text.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

std::string GzipDecompress(const std::string& data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // The input is inflated in 16 KiB chunks until the stream ends or fails. Truncated or corrupt
  // input returns empty text.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

Handler GzipMiddleware(const config::GZIPConfig& config) {
  return [config](Ctx& c) {
    const std::string& path = c.request().path;
    bool excluded = false;
    for (const auto& ext : config.ExcludedExtentions) {
      if (!ext.empty() && path.size() >= ext.size() &&
          path.compare(path.size() - ext.size(), ext.size(), ext) == 0) {
        excluded = true;
      }
    }
    for (const auto& prefix : config.ExcludedPaths) {
      if (!prefix.empty() && path.rfind(prefix, 0) == 0) excluded = true;
    }
    if (excluded || c.Header("Accept-Encoding").find("gzip") == std::string::npos) {
      c.Next();
      return;
    }
    c.Next();
    auto& res = c.response();
    // Compression happens after the handlers have written the body. Empty bodies, bodies that are
    // already encoded and failed compressions are left as they are. Vary is added rather than set,
    // so a Vary: Origin written by CORS stays.
    if (res.body.empty() || res.headers.Has("Content-Encoding")) return;
    std::string compressed = GzipCompress(res.body, Z_BEST_COMPRESSION);
    if (compressed.empty()) return;
    res.body = std::move(compressed);
    res.headers.Set("Content-Encoding", "gzip");
    res.headers.Add("Vary", "Accept-Encoding");
  };
}

}  // namespace service::http
