#pragma once
// The router: entries tried in the order they were added; a sub-router that
// matches none of its routes passes the request on; no 405 answers. Each
// route says whether its handler may block (the server then runs it on its
// worker pool) or answers on the I/O thread.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/request.h"

namespace modulon::http {

class Router;

class Route {
 public:
  // Only these methods match (all methods when none is given).
  Route& Methods(std::vector<std::string> methods);
  // The request must carry this header with exactly this value (any value
  // when value is empty).
  Route& Headers(std::string name, std::string value);
  // The handler never waits on MySQL or Canvas: the server answers it on the
  // I/O thread. A route without it runs on the worker pool.
  Route& Inline();
  // As Inline for the requests that blocks finds will not block (those the
  // handler refuses after cheap checks); the others run on the worker pool.
  Route& BlocksWhen(BlockingCheck blocks);

  struct Compiled;

 private:
  friend class Router;
  bool MatchConditions(const Request& r) const;
  bool MatchPath(const Request& r, std::map<std::string, std::string, std::less<>>& vars) const;

  std::string tmpl_;     // path template
  std::string pattern_;  // the template or prefix as Request::route names it
  std::shared_ptr<const Compiled> compiled_;
  std::vector<std::string> methods_;
  std::vector<std::pair<std::string, std::string>> headers_;
  Handler handler_;
  bool inline_ = false;
  BlockingCheck blocksWhen_;
  std::unique_ptr<Router> sub_;  // set for a sub-router entry
  std::string prefix_;           // set for a prefix entry
};

class Router {
 public:
  // Middleware runs, in the order installed, around the handler of a matched route.
  void Use(Middleware mw);
  // A route whose path template must match the whole path. Variables are
  // whole segments: "{name}" (any non-empty segment) or "{name:[0-9]+}";
  // any other pattern throws std::invalid_argument.
  Route& Handle(std::string pathTemplate, Handler h);
  // A handler for every path that begins with prefix.
  Route& PathPrefix(std::string prefix, Handler h);
  // A sub-router for paths under prefix; its routes are registered without the
  // prefix's closing slash ("/launch" under "/lti/" answers "/lti/launch").
  Router& Subrouter(std::string prefix);

  // Serves the request if one entry matches; false when none does.
  bool Serve(Request& r, ResponseWriter& w) const;
  // Serves, answering 404 "404 page not found" when nothing matches.
  void ServeHTTP(Request& r, ResponseWriter& w) const;
  // Whether serving r may block, as its route says (see Route::Inline); the
  // 404 of a request that no route takes does not.
  bool Blocks(const Request& r) const;

 private:
  // The matched route, with the routers passed on the way in chain.
  const Route* Match(const Request& r, std::map<std::string, std::string, std::less<>>& vars,
                     std::vector<const Router*>& chain) const;

  std::string base_;  // the prefix of a sub-router, less its closing slash
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<Middleware> middlewares_;
};

// The request multiplexer in front of the router: a path not in clean form
// (empty, "." or ".." segments) gets 301 to the cleaned path, before the router.
Handler CleanPathMux(Handler next);
// Whether CleanPathMux(next) may block on r: never for a redirect, otherwise
// as next says.
BlockingCheck CleanPathBlocks(BlockingCheck next);
std::string CleanPath(std::string_view p);

}  // namespace modulon::http
