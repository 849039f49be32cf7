#include "http/router.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <regex>

namespace modulon::http {

// A path template compiled once: the text before the first variable checked
// cheaply, then the whole path against one expression.
struct Route::Compiled {
  std::string literal_prefix;
  bool has_vars = false;
  std::regex re;
  std::vector<std::string> names;
};

namespace {

std::string RegexEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".^$|()[]{}*+?\\/").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Variable patterns are the user's; their own groups must not shift ours.
std::string NonCapturing(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    out.push_back(c);
    if (c == '\\' && i + 1 < pattern.size()) {
      out.push_back(pattern[++i]);
    } else if (c == '(' && (i + 1 >= pattern.size() || pattern[i + 1] != '?')) {
      out += "?:";
    }
  }
  return out;
}

std::shared_ptr<const Route::Compiled> Compile(const std::string& tmpl) {
  auto c = std::make_shared<Route::Compiled>();
  std::string expr;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t open = tmpl.find('{', pos);
    if (open == std::string::npos) break;
    // Braces may nest inside a pattern such as [0-9]{2}.
    size_t close = open + 1;
    for (int depth = 1; close < tmpl.size(); ++close) {
      if (tmpl[close] == '{') ++depth;
      if (tmpl[close] == '}' && --depth == 0) break;
    }
    if (close >= tmpl.size()) break;  // an unclosed brace is literal text
    if (!c->has_vars) c->literal_prefix = tmpl.substr(0, open);
    c->has_vars = true;
    expr += RegexEscape(std::string_view(tmpl).substr(pos, open - pos));
    std::string_view var = std::string_view(tmpl).substr(open + 1, close - open - 1);
    size_t colon = var.find(':');
    c->names.emplace_back(var.substr(0, colon));
    expr += "(" +
            (colon == std::string_view::npos ? std::string("[^/]+") : NonCapturing(var.substr(colon + 1))) +
            ")";
    pos = close + 1;
  }
  if (!c->has_vars) {
    c->literal_prefix = tmpl;
    return c;
  }
  expr += RegexEscape(std::string_view(tmpl).substr(pos));
  c->re = std::regex(expr, std::regex::ECMAScript | std::regex::optimize);
  return c;
}

}  // namespace

Route& Route::Methods(std::vector<std::string> methods) {
  for (auto& m : methods) {
    for (auto& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  methods_ = std::move(methods);
  return *this;
}

Route& Route::Headers(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

bool Route::MatchConditions(const Request& r) const {
  if (!methods_.empty() && std::find(methods_.begin(), methods_.end(), r.method) == methods_.end())
    return false;
  for (const auto& [name, value] : headers_) {
    bool found = false;
    for (const auto& f : r.headers.fields()) {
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
  if (!compiled_) return r.path.starts_with(prefix_);  // a prefix entry
  if (!compiled_->has_vars) return r.path == compiled_->literal_prefix;
  if (!r.path.starts_with(compiled_->literal_prefix)) return false;
  std::smatch m;
  if (!std::regex_match(r.path, m, compiled_->re)) return false;
  for (size_t i = 0; i < compiled_->names.size(); ++i) vars[compiled_->names[i]] = m[i + 1].str();
  return true;
}

void Router::Use(Middleware mw) { middlewares_.push_back(std::move(mw)); }

Route& Router::Handle(std::string path_template, Handler h) {
  auto route = std::make_unique<Route>();
  route->tmpl_ = base_ + path_template;
  route->compiled_ = Compile(route->tmpl_);
  route->handler_ = std::move(h);
  routes_.push_back(std::move(route));
  return *routes_.back();
}

Route& Router::PathPrefix(std::string prefix, Handler h) {
  auto route = std::make_unique<Route>();
  route->prefix_ = base_ + prefix;
  route->handler_ = std::move(h);
  routes_.push_back(std::move(route));
  return *routes_.back();
}

Router& Router::Subrouter(std::string prefix) {
  auto route = std::make_unique<Route>();
  route->prefix_ = base_ + prefix;
  route->sub_ = std::make_unique<Router>();
  std::string base = route->prefix_;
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
  // A router's middlewares wrap everything inside it: the outermost router's
  // first middleware runs first.
  Handler h = leaf->handler_;
  for (auto router = chain.rbegin(); router != chain.rend(); ++router) {
    const auto& mws = (*router)->middlewares_;
    for (auto mw = mws.rbegin(); mw != mws.rend(); ++mw) h = (*mw)(std::move(h));
  }
  h(r, w);
  return true;
}

void Router::ServeHTTP(Request& r, ResponseWriter& w) const {
  if (!Serve(r, w)) Error(w, "404 page not found", 404);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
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
  if (clean.empty()) return "/";
  // A closing slash names a directory and stays.
  if (p.back() == '/') clean.push_back('/');
  return clean;
}

Handler CleanPathMux(Handler next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    if (r.method != "CONNECT" && r.path != "*") {
      std::string clean = CleanPath(r.path);
      if (clean != r.path) {
        static const auto kPathChars = boost::urls::pchars + boost::urls::grammar::lut_chars('/');
        std::string location = boost::urls::encode(clean, kPathChars);
        if (!r.raw_query.empty()) location += "?" + r.raw_query;
        w.Header().Set("Location", location);
        if (r.method == "GET" || r.method == "HEAD") {
          w.Header().Set("Content-Type", "text/html; charset=utf-8");
          w.WriteHeader(301);
          std::string body = "<a href=\"";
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
