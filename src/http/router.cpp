/*
 * Dispatches requests to handlers registered on a tree of routers, tried in registration order
 * with the first match winning. Handle compiles a template into segments once, PathPrefix matches
 * by prefix, and Subrouter adds a nested router whose base is prepended to everything registered
 * on it. Match walks this tree and records the routers it enters; Serve uses that chain to wrap
 * the chosen handler in the enclosing routers' middlewares, and Blocks uses the same match to
 * decide where a request runs. CleanPathMux redirects paths with empty, "." or ".." segments.
 */
#include "http/router.h"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <stdexcept>

namespace modulon::http {

// A path template compiled once into its segments. A variable is a whole
// segment: "{name}" takes any non-empty segment, "{name:[0-9]+}" one of
// digits only. Matching walks the path once, without a regular-expression
// engine: such engines recurse per character and a long path would overflow
// the stack.
struct Route::Compiled {
  struct Segment {
    std::string literal;  // the text to match when name is empty
    std::string name;     // the variable's name
    bool digits = false;  // the variable takes digits only
  };
  bool hasVars = false;
  std::vector<Segment> segments;  // the parts between the slashes, the first one empty
};

namespace {

std::shared_ptr<const Route::Compiled> Compile(const std::string& tmpl) {
  auto c = std::make_shared<Route::Compiled>();
  size_t i = 0;
  // Looping while i <= size yields a segment after a final slash: "/api/{id:[0-9]+}/" becomes "",
  // "api", a digits-only id and a closing "".
  while (i <= tmpl.size()) {
    size_t j = tmpl.find('/', i);
    if (j == std::string::npos) j = tmpl.size();
    std::string_view seg = std::string_view(tmpl).substr(i, j - i);
    Route::Compiled::Segment s;
    if (seg.starts_with('{') && seg.ends_with('}')) {
      std::string_view var = seg.substr(1, seg.size() - 2);
      size_t colon = var.find(':');
      s.name = std::string(var.substr(0, colon));
      if (colon != std::string_view::npos) {
        if (var.substr(colon + 1) != "[0-9]+") {
          throw std::invalid_argument("route " + tmpl + ": only [0-9]+ is supported as a variable pattern");
        }
        s.digits = true;
      }
      // An empty name is rejected whether it comes from "{}" or "{:[0-9]+}"; every such error
      // throws at registration, not per request.
      if (s.name.empty()) throw std::invalid_argument("route " + tmpl + ": a variable needs a name");
      c->hasVars = true;
    } else if (seg.find_first_of("{}") != std::string_view::npos) {
      throw std::invalid_argument("route " + tmpl + ": a variable must be a whole segment");
    } else {
      s.literal = std::string(seg);
    }
    c->segments.push_back(std::move(s));
    i = j + 1;
  }
  return c;
}

}  // namespace

Route& Route::Methods(std::vector<std::string> methods) {
  for (auto& m : methods) {
    // Names are upper-cased here but compared exactly with r.method, which keeps the case it was
    // sent in.
    for (auto& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  methods_ = std::move(methods);
  return *this;
}

Route& Route::Headers(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Route& Route::Inline() {
  inline_ = true;
  blocksWhen_ = nullptr;
  return *this;
}

Route& Route::BlocksWhen(BlockingCheck blocks) {
  inline_ = false;
  blocksWhen_ = std::move(blocks);
  return *this;
}

bool Route::MatchConditions(const Request& r) const {
  if (!methods_.empty() && std::find(methods_.begin(), methods_.end(), r.method) == methods_.end())
    return false;
  for (const auto& [name, value] : headers_) {
    bool found = false;
    for (const auto& f : r.headers.fields()) {
      // Every listed header must be present; an empty value accepts any value, otherwise values
      // compare case-sensitively.
      if (EqualFold(f.name, name) && (value.empty() || f.value == value)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool Route::MatchPath(const Request& r, std::map<std::string, std::string, std::less<>>& vars) const {
  // A prefix entry matches on plain text, so prefix "/en" also takes "/english".
  if (!compiled_) return r.path.starts_with(prefix_);  // a prefix entry
  if (!compiled_->hasVars) return r.path == tmpl_;
  std::string_view rest = r.path;
  for (size_t k = 0; k < compiled_->segments.size(); ++k) {
    const auto& s = compiled_->segments[k];
    const size_t slash = rest.find('/');
    const bool last = k + 1 == compiled_->segments.size();
    // Each segment but the last must be followed by a slash: for "/api/module/{id}",
    // "/api/module/42" sets id to "42", "/api/module/42/x" fails at the last segment and
    // "/api/module/" fails on the empty variable.
    if (last != (slash == std::string_view::npos)) return false;  // more or fewer segments
    const std::string_view seg = rest.substr(0, slash);
    if (s.name.empty()) {
      if (seg != s.literal) return false;
    } else {
      const auto digit = [](char c) { return c >= '0' && c <= '9'; };
      if (seg.empty() || (s.digits && !std::all_of(seg.begin(), seg.end(), digit))) return false;
      vars[s.name] = std::string(seg);  // the caller drops them when the route does not match
    }
    if (!last) rest.remove_prefix(slash + 1);
  }
  return true;
}

void Router::Use(Middleware mw) { middlewares_.push_back(std::move(mw)); }

namespace {

// A template as metrics name its route: variables without their patterns
// ("/api/module/{id}/instruction").
std::string PatternName(std::string_view tmpl) {
  std::string out;
  bool inVar = false, inPattern = false;
  for (char c : tmpl) {
    if (c == '{') inVar = true;
    if (inVar && c == ':') inPattern = true;
    // The closing brace resets both flags before the append check, so "{id:[0-9]+}" yields "{id}"
    // with the brace kept.
    if (c == '}') inVar = inPattern = false;
    if (!inPattern) out += c;
  }
  return out;
}

}  // namespace

Route& Router::Handle(std::string pathTemplate, Handler h) {
  auto route = std::make_unique<Route>();
  route->tmpl_ = base_ + pathTemplate;
  route->compiled_ = Compile(route->tmpl_);
  route->pattern_ = PatternName(route->tmpl_);
  route->handler_ = std::move(h);
  // Routes are held by unique_ptr, so the returned reference and the pattern_ that Request::route
  // views stay put as the vector grows.
  routes_.push_back(std::move(route));
  return *routes_.back();
}

Route& Router::PathPrefix(std::string prefix, Handler h) {
  auto route = std::make_unique<Route>();
  route->prefix_ = base_ + prefix;
  route->pattern_ = route->prefix_ + "*";
  route->handler_ = std::move(h);
  routes_.push_back(std::move(route));
  return *routes_.back();
}

Router& Router::Subrouter(std::string prefix) {
  auto route = std::make_unique<Route>();
  route->prefix_ = base_ + prefix;
  route->sub_ = std::make_unique<Router>();
  std::string base = route->prefix_;
  // Dropping the slash makes Subrouter("/api/") plus Handle("/x") give "/api/x", while the prefix
  // test still requires "/api/".
  if (base.ends_with('/')) base.pop_back();
  route->sub_->base_ = std::move(base);
  routes_.push_back(std::move(route));
  return *routes_.back()->sub_;
}

const Route* Router::Match(const Request& r, std::map<std::string, std::string, std::less<>>& vars,
                           std::vector<const Router*>& chain) const {
  for (const auto& route : routes_) {
    if (route->sub_) {
      if (!r.path.starts_with(route->prefix_) || !route->MatchConditions(r)) continue;
      size_t depth = chain.size();
      chain.push_back(route->sub_.get());
      if (const Route* leaf = route->sub_->Match(r, vars, chain)) return leaf;
      // Restoring the chain's length drops the sub-router again before the routes registered after
      // it here are tried.
      chain.resize(depth);  // the sub-router passes the request on
      continue;
    }
    std::map<std::string, std::string, std::less<>> found;
    if (route->MatchPath(r, found) && route->MatchConditions(r)) {
      vars = std::move(found);
      return route.get();
    }
  }
  return nullptr;
}

bool Router::Serve(Request& r, ResponseWriter& w) const {
  std::map<std::string, std::string, std::less<>> vars;
  std::vector<const Router*> chain{this};
  const Route* leaf = Match(r, vars, chain);
  if (!leaf) return false;
  r.vars = std::move(vars);
  r.route = leaf->pattern_;
  // A router's middlewares wrap everything inside it: the outermost router's
  // first middleware runs first.
  Handler h = leaf->handler_;
  // Wraps from the innermost router's last middleware outwards: with root [A, B] and sub-router
  // [C], h becomes A(B(C(leaf))), so A runs first. The wrapping is redone on every request.
  for (auto router = chain.rbegin(); router != chain.rend(); ++router) {
    const auto& mws = (*router)->middlewares_;
    for (auto mw = mws.rbegin(); mw != mws.rend(); ++mw) h = (*mw)(std::move(h));
  }
  h(r, w);
  return true;
}

void Router::ServeHTTP(Request& r, ResponseWriter& w) const {
  if (!Serve(r, w)) WriteError(w, "404 page not found", 404);
}

bool Router::Blocks(const Request& r) const {
  std::map<std::string, std::string, std::less<>> vars;
  std::vector<const Router*> chain;
  const Route* leaf = Match(r, vars, chain);
  // No match means a 404 written on the spot, and Inline routes never block; a route with neither
  // Inline nor BlocksWhen counts as blocking.
  if (!leaf || leaf->inline_) return false;
  return !leaf->blocksWhen_ || leaf->blocksWhen_(r);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    // "/a/./b/../c/" keeps a and c and gives "/a/c/"; ".." at the root is dropped, so "/../x"
    // gives "/x", and a path without a leading slash gains one.
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string clean;
  for (auto seg : out) {
    clean.push_back('/');
    clean.append(seg);
  }
  // A path of only slashes and dots ends here as "/", before the closing-slash rule below.
  if (clean.empty()) return "/";
  // A closing slash names a directory and stays.
  if (p.back() == '/') clean.push_back('/');
  return clean;
}

namespace {

// CleanPath(p) == p, without building the cleaned path: p begins with a
// slash and has no empty, "." or ".." segment but for a closing slash.
bool IsClean(std::string_view p) {
  if (!p.starts_with('/')) return false;
  size_t i = 1;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    // An empty segment is allowed only at the end, so "/a/" is clean and "/a//b" is not.
    if (seg == "." || seg == ".." || (seg.empty() && j < p.size())) return false;
    i = j + 1;
  }
  return true;
}

// A request that CleanPathMux redirects.
bool Unclean(const Request& r) { return r.method != "CONNECT" && r.path != "*" && !IsClean(r.path); }

}  // namespace

BlockingCheck CleanPathBlocks(BlockingCheck next) {
  // Unclean requests only get a redirect, so they run inline; clean ones defer to next, and count
  // as blocking when next is empty.
  return [next = std::move(next)](const Request& r) { return !Unclean(r) && (!next || next(r)); };
}

Handler CleanPathMux(Handler next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    if (Unclean(r)) {
      std::string clean = CleanPath(r.path);
      if (clean != r.path) {
        static const auto kPathChars = boost::urls::pchars + boost::urls::grammar::lut_chars('/');
        // The cleaned path is percent-encoded with '/' kept, and the raw query is reattached
        // unchanged.
        std::string location = boost::urls::encode(clean, kPathChars);
        if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
        // Location is set before WriteHeader because header edits after the status is sent have no
        // effect.
        w.Header().Set("Location", location);
        if (r.method == "GET" || r.method == "HEAD") {
          w.Header().Set("Content-Type", "text/html; charset=utf-8");
          w.WriteHeader(301);
          std::string body = "<a href=\"";
          // The location is HTML-escaped for the link, so a query "a=1&b=2" appears as
          // "a=1&amp;b=2".
          for (char c : location) {
            switch (c) {
              case '&':
                body += "&amp;";
                break;
              case '<':
                body += "&lt;";
                break;
              case '>':
                body += "&gt;";
                break;
              case '"':
                body += "&#34;";
                break;
              case '\'':
                body += "&#39;";
                break;
              default:
                body.push_back(c);
            }
          }
          body += "\">Moved Permanently</a>.\n\n";
          w.Write(body);
        } else {
          w.WriteHeader(301);
        }
        return;
      }
    }
    next(r, w);
  };
}

}  // namespace modulon::http
