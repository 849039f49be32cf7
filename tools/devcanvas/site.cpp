/*
 * Builds the browser-facing pages of the local Canvas on top of a FakeCanvas that already answers
 * the OAuth2 token endpoint and the REST API. The constructor loads the course's client, redirect
 * URL, token lifetime, page size, user names and modules into the fake. It then installs Serve as
 * the fallback for requests the fake does not answer and installs Observe to see every request and
 * reply. Serve routes by method and path segments to page builders, which wrap their HTML in
 * Layout. LaunchPage sets the acting cookie and last_launch_, which ConsentPage uses to choose who
 * authorizes, and Consent issues the code through the fake. Observe appends the tokens from each
 * successful token reply to the token file, and LoadTokens reads them back at the next start.
 */
#include "site.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <sstream>

#include "common/crypto.h"
#include "common/text.h"

namespace modulon::devcanvas {

namespace {

using testing::FakeCanvas;
using testing::RecordedRequest;
using Reply = FakeCanvas::Reply;

// Returns the value of the first field with this name. An absent field and an empty one both give
// "", and callers cannot tell them apart.
std::string Field(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return "";
}

// Splits a path into its segments, dropping the empty ones that repeated, leading or trailing
// slashes make: "/courses//7/" gives {"courses", "7"}. The views point into path, so the string
// must outlive the result.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const size_t j = path.find('/');
    out.push_back(path.substr(0, j));
    path.remove_prefix(j == std::string_view::npos ? path.size() : j);
  }
  return out;
}

// Matches case-insensitively, with "instructor" tested first, so "Instructor,Learner" gives
// "Teacher". Roles matching neither are shown as they are in the course file.
std::string RoleName(const User& u) {
  std::string lower = u.roles;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("instructor") != std::string::npos) return "Teacher";
  if (lower.find("learner") != std::string::npos) return "Student";
  return u.roles;
}

constexpr char kStyle[] = R"(<style>
body{font-family:system-ui,sans-serif;margin:0;color:#2d3b45;background:#fff}
header{background:#394b58;color:#fff;padding:.6em 1.2em;display:flex;gap:1em;align-items:baseline}
header a{color:#fff}
header .code{opacity:.75}
main{padding:1em 1.2em}
.cols{display:flex;gap:1.5em;align-items:flex-start}
.side{flex:0 0 22em}
.tool{flex:1;min-width:0}
iframe{width:100%;height:640px;border:1px solid #c7cdd1}
.person{border:1px solid #c7cdd1;border-radius:4px;padding:.5em .7em;margin:.5em 0}
.person.acting{border-color:#0374b5;background:#eef6fb}
.btn{display:inline-block;background:#0374b5;color:#fff;border:0;border-radius:4px;padding:.35em .8em;
 text-decoration:none;font-size:.95em;cursor:pointer}
.btn.secondary{background:#f5f5f5;color:#2d3b45;border:1px solid #c7cdd1}
.note{background:#fff8e1;border:1px solid #f0c36d;border-radius:4px;padding:.6em .8em;font-size:.92em}
.module{border:1px solid #c7cdd1;border-radius:4px;margin:.6em 0}
.module h3{margin:0;padding:.4em .7em;background:#f5f5f5;font-size:1em}
.module ul{list-style:none;margin:0;padding:.3em .7em}
.type{display:inline-block;min-width:7em;color:#6b7780;font-size:.85em}
.unpublished{color:#b3261e;font-size:.85em}
table{border-collapse:collapse}td,th{border-bottom:1px solid #c7cdd1;padding:.3em .8em;text-align:left}
code{background:#f5f5f5;padding:0 .2em;word-break:break-all}
</style>)";

// Escapes the title and the course fields, but inserts body as it is, so each caller must escape
// what it puts into body.
std::string Layout(const Course& c, std::string_view title, std::string_view body) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta "
      "charset=\"utf-8\"><title>{}</title>\n{}\n</head>\n<body>\n"
      "<header><strong>Local Canvas</strong><a href=\"/courses/{}\">{}</a><span "
      "class=\"code\">{}</span></header>\n"
      "<main>\n{}\n</main>\n</body></html>\n",
      HTMLEscape(title), kStyle, c.id, HTMLEscape(c.name), HTMLEscape(c.code), body);
}

// Each page is marked no-store, so the browser asks again for every page instead of reusing an old
// copy.
Reply HTML(int status, std::string body) {
  return {
      status, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, std::move(body)};
}

Reply Redirect(std::string location) {
  return {302, {{"Location", std::move(location)}, {"Cache-Control", "no-store"}}, ""};
}

}  // namespace

// The members are declared in the order course_, settings_, canvas_, so settings_ is already moved
// in when canvas_ reads its address, port and recording flag. Reordering the members in the header
// would make canvas_ read an unconstructed Settings.
Site::Site(Course course, Settings settings)
    : course_(std::move(course)),
      settings_(std::move(settings)),
      // Tokens of this run never equal those kept from an earlier one.
      canvas_(testing::FakeCanvasOptions{settings_.address, settings_.port, settings_.record_requests,
                                         std::chrono::seconds(30),
                                         crypto::HexEncode(crypto::RandomBytes(4)) + "-"}) {
  canvas_.SetClient(settings_.client_id, settings_.client_secret);
  canvas_.SetRedirectURL(settings_.redirect_url);
  canvas_.SetExpiresIn(settings_.token_lifetime);
  canvas_.SetPageSize(course_.page_size);
  for (const auto& u : course_.users) canvas_.SetUserName(u.id, u.name);

  // Copies each module and item of the course into the fake's own types. items_inline chooses
  // whether the fake's module replies carry the items inline or leave them out.
  std::vector<testing::FakeModule> modules;
  for (const auto& m : course_.modules) {
    std::vector<testing::FakeItem> items;
    for (const auto& it : m.items) {
      testing::FakeItem fi(it.id, it.title);
      fi.type = it.type;
      fi.indent = it.indent;
      fi.published = it.published;
      items.push_back(std::move(fi));
    }
    testing::FakeModule fm(
        m.id, m.name, std::move(items),
        m.items_inline ? testing::FakeModule::Shown::Inline : testing::FakeModule::Shown::Absent);
    fm.published = m.published;
    modules.push_back(std::move(fm));
  }
  canvas_.SetModules(course_.id, std::move(modules));
  // Both callbacks capture this, so they reach the course, the settings and last_launch_ from the
  // fake's request handling.
  canvas_.SetFallback([this](const RecordedRequest& req) { return Serve(req); });
  LoadTokens();
  canvas_.SetObserver([this](const RecordedRequest& req, const Reply& rep) { Observe(req, rep); });
}

// A missing or unreadable file simply yields no lines. Lines that do not parse as "kind token id"
// are skipped, and so are kinds other than access and refresh. "access abc 201" re-registers token
// abc for user 201, provided 201 is still in the course.
void Site::LoadTokens() {
  if (settings_.token_file.empty()) return;
  std::ifstream in(settings_.token_file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, token;
    int64_t uid = 0;
    if (!(fields >> kind >> token >> uid)) continue;
    // Tokens of people no longer in the course file are dropped.
    const User* u = course_.FindUser(uid);
    if (!u) continue;
    if (kind == "access") canvas_.AddAccessToken(token, u->id);
    if (kind == "refresh") canvas_.AddRefreshToken(token, u->id);
  }
}

void Site::Observe(const RecordedRequest& req, const Reply& rep) {
  // Only 200 replies to the token endpoint are read. For
  // {"access_token":"x","refresh_token":"y","user":{"id":201}} the lines are "access x
  // 201\nrefresh y 201\n". Without an integer user.id nothing is written.
  if (!settings_.token_file.empty() && rep.status == 200 && req.Path() == "/login/oauth2/token") {
    boost::system::error_code ec;
    const auto answer = boost::json::parse(rep.body, ec);
    const auto* o = ec ? nullptr : answer.if_object();
    const auto* user = o ? o->if_contains("user") : nullptr;
    const auto* uid = user && user->is_object() ? user->as_object().if_contains("id") : nullptr;
    std::string lines;
    for (const char* kind : {"access", "refresh"}) {
      // Only the code grant answers with a refresh token.
      const auto* token = o ? o->if_contains(std::string(kind) + "_token") : nullptr;
      if (token && token->is_string() && uid && uid->is_int64()) {
        lines += fmt::format("{} {} {}\n", kind, std::string_view(token->as_string()), uid->as_int64());
      }
    }
    // Requests can be observed concurrently. The mutex and O_APPEND keep the lines of two replies
    // from interleaving, and a new file is created readable by its owner only.
    std::lock_guard lk(token_file_mu_);
    const int fd = ::open(settings_.token_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // A failed write costs the tokens their life after a restart, nothing more.
      [[maybe_unused]] const auto written = ::write(fd, lines.data(), lines.size());
      ::close(fd);
    }
  }
  // The caller's observer sees every request, token reply or not.
  if (settings_.observer) settings_.observer(req, rep);
}

// Splits the header on ';' and trims the leading spaces of each pair. A value that is not a number
// moves on to the next pair. The first numeric devcanvas_user decides: an id not in the course
// gives nullptr without looking further. The result points into course_.users, and CoursePage
// compares it by address.
const User* Site::Acting(const RecordedRequest& req) const {
  // Cookie: a=1; devcanvas_user=201; b=2
  const std::string header = req.Header("Cookie");
  std::string_view rest(header);
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    std::string_view pair = rest.substr(0, semi);
    rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != kActingCookie) continue;
    if (auto id = ParseInt64(pair.substr(eq + 1))) return course_.FindUser(*id);
  }
  return nullptr;
}

Reply Site::Serve(const RecordedRequest& req) {
  const std::string path = req.Path();
  const auto seg = Segments(path);
  // HEAD is routed like GET.
  const bool get = req.method == "GET" || req.method == "HEAD";
  const std::string courseID = std::to_string(course_.id);

  // modulon lets only its Canvas's origin frame it: pages asked for under
  // another name of this host (localhost for 127.0.0.1) move to the origin.
  if (const std::string host = req.Header("Host");
      get && !host.empty() && "http://" + host != origin() && !path.starts_with("/login/")) {
    return Redirect(origin() + req.target);
  }
  if (get && seg.empty()) return Redirect("/courses/" + courseID);
  if (get && seg.size() == 2 && seg[0] == "courses" && seg[1] == courseID) return CoursePage(req);
  if (get && seg.size() == 3 && seg[0] == "courses" && seg[1] == courseID && seg[2] == "launch") {
    return LaunchPage(req);
  }
  // An item id that is not a number falls through to the 404 below.
  if (get && seg.size() == 5 && seg[0] == "courses" && seg[1] == courseID && seg[2] == "modules" &&
      seg[3] == "items") {
    if (auto id = ParseInt64(seg[4])) return ItemPage(*id);
  }
  if (get && path == "/login/oauth2/auth") return ConsentPage(req);
  if (req.method == "POST" && path == "/login/oauth2/confirm") return Consent(req);
  if (get && path == "/calendar") return CalendarPage(req);
  // The path is escaped because it comes from the request and is shown inside the page.
  return HTML(404, Layout(course_, "Not found",
                          "<h1>Page not found</h1><p>This local Canvas has no page at <code>" +
                              HTMLEscape(path) + "</code>.</p>"));
}

Reply Site::CoursePage(const RecordedRequest& req) {
  const User* acting = Acting(req);
  const std::string launch = "/courses/" + std::to_string(course_.id) + "/launch?as=";
  // ?open=<user> opens the frame at once: a link straight into the tool for
  // bookmarks and browser tests.
  const auto open = ParseInt64(Field(req.QueryFields(), "open"));
  // The frame opens only for a user in the course, so ?open=999 shows the placeholder. The
  // placeholder sits inside an attribute, so its markup is written as entities.
  const std::string frame =
      open && course_.FindUser(*open)
          ? "src=\"" + launch + std::to_string(*open) + "\""
          : "srcdoc=\"&lt;p style='font-family:sans-serif;color:#6b7780'&gt;Choose a person to open modulon "
            "here.&lt;/p&gt;\"";

  std::string people;
  for (const auto& u : course_.users) {
    // Each person gets two launch links: one targets the iframe named "tool", the other opens a
    // new tab with rel=opener.
    people += fmt::format(
        "<div class=\"person{}\"><strong>{}</strong> &middot; {}{}<br>\n"
        "<a class=\"btn\" href=\"{}{}\" target=\"tool\" title=\"Open modulon as {}\">Open modulon</a>\n"
        "<a class=\"btn secondary\" href=\"{}{}\" target=\"_blank\" rel=\"opener\">new tab</a>\n"
        "<a href=\"/calendar?user={}\">calendar</a></div>\n",
        acting == &u ? " acting" : "", HTMLEscape(u.name), HTMLEscape(RoleName(u)),
        acting == &u ? " &middot; <em>acting</em>" : "", launch, u.id, HTMLEscape(u.name), launch, u.id,
        u.id);
  }

  std::string modules;
  for (const auto& m : course_.modules) {
    std::string items;
    for (const auto& it : m.items) {
      // Each level of indent adds 1.5em, so indent 2 is drawn at 3em.
      items += fmt::format(
          "<li style=\"padding-left:{}em\"><span class=\"type\">{}</span><a "
          "href=\"/courses/{}/modules/items/{}\">{}</a>"
          "{}</li>\n",
          1.5 * static_cast<double>(it.indent), HTMLEscape(it.type), course_.id, it.id, HTMLEscape(it.title),
          it.published ? "" : " <span class=\"unpublished\">unpublished</span>");
    }
    modules += fmt::format("<div class=\"module\"><h3>{}{}</h3><ul>\n{}</ul></div>\n", HTMLEscape(m.name),
                           m.published ? "" : " <span class=\"unpublished\">unpublished</span>", items);
  }

  const std::string body = fmt::format(
      "<div class=\"cols\">\n<div class=\"side\">\n"
      "<p class=\"note\">modulon runs at <a href=\"https://localhost/\" "
      "target=\"_blank\">https://localhost/</a> "
      "with a self-signed certificate. Open that address once in this browser and accept the warning before "
      "the first launch: a frame cannot show it, and the launch would stay blank.</p>\n"
      "<h2>People</h2>\n<p>{}</p>\n{}"
      "<p>A button opens modulon in the frame, as Canvas does; <em>new tab</em> opens it on its own page. "
      "The person you open it as is the one who acts here until you choose another.</p>\n"
      "</div>\n<div class=\"tool\">\n"
      "<iframe name=\"tool\" title=\"modulon\" {}></iframe>\n"
      "<h2>Modules</h2>\n{}</div>\n</div>",
      acting ? "Acting as <strong>" + HTMLEscape(acting->name) + "</strong>." : "Nobody is acting yet.",
      people, frame, modules);
  return HTML(200, Layout(course_, course_.name, body));
}

// Refuses users not in the course with 404 before anything is signed.
Reply Site::LaunchPage(const RecordedRequest& req) {
  const auto q = req.QueryFields();
  const auto uid = ParseInt64(Field(q, "as"));
  const User* user = uid ? course_.FindUser(*uid) : nullptr;
  if (!user) {
    return HTML(404, Layout(course_, "Unknown user",
                            "<h1>Unknown user</h1><p>Choose a person on the course page.</p>"));
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Each launch gets a fresh nonce of 16 random bytes, hex-encoded, and the current time in
  // seconds.
  auto fields =
      SignedLaunch(course_, *user, settings_.tool, origin(), crypto::HexEncode(crypto::RandomBytes(16)), now);
  if (!fields)
    return HTML(500, Layout(course_, "Launch failed", "<p>" + HTMLEscape(fields.error().message) + "</p>"));
  // Recorded only after signing succeeds. This is what the consent page preselects when no cookie
  // arrives.
  last_launch_ = user->id;
  Reply r = HTML(200, AutoSubmitPage(settings_.tool.launch_url, *fields));
  // The cookie rides on the reply that carries the auto-submitting form. The browser therefore
  // holds it before modulon sends it back to the consent page.
  r.headers.emplace_back("Set-Cookie",
                         fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax", kActingCookie, user->id));
  return r;
}

Reply Site::ItemPage(int64_t itemID) {
  const auto [module, item] = course_.FindItem(itemID);
  // When the item is found, its module is used without a null test.
  if (!item) return HTML(404, Layout(course_, "Not found", "<h1>No such module item</h1>"));
  const std::string body = fmt::format(
      "<p><a href=\"/courses/{}\">&larr; {}</a> &rsaquo; {}</p>\n<h1>{}</h1>\n"
      "<table><tr><th>Type</th><td>{}</td></tr><tr><th>Module</th><td>{}</td></tr>"
      "<tr><th>Item id</th><td>{}</td></tr><tr><th>Indent</th><td>{}</td></tr>"
      "<tr><th>Published</th><td>{}</td></tr></table>\n"
      "<p>This is where Canvas would show the {}.</p>",
      course_.id, HTMLEscape(course_.name), HTMLEscape(module->name), HTMLEscape(item->title),
      HTMLEscape(item->type), HTMLEscape(module->name), item->id, item->indent,
      item->published ? "yes" : "no", HTMLEscape(item->type));
  return HTML(200, Layout(course_, item->title, body));
}

Reply Site::ConsentPage(const RecordedRequest& req) {
  const auto q = req.QueryFields();
  const std::string clientID = Field(q, "client_id");
  const std::string redirect = Field(q, "redirect_uri");
  const std::string state = Field(q, "state");
  const std::string scope = Field(q, "scope");
  auto refuse = [&](std::string_view why) {
    return HTML(400, Layout(course_, "Authorization refused",
                            "<h1>Authorization refused</h1><p>" + std::string(why) + "</p>"));
  };
  // The checks run in order: response_type, then client_id, then redirect_uri. The first failure
  // decides the message, and all comparisons are exact string matches.
  if (Field(q, "response_type") != "code") return refuse("response_type must be <code>code</code>.");
  if (clientID != settings_.client_id) {
    return refuse("Unknown <code>client_id</code> <code>" + HTMLEscape(clientID) + "</code>.");
  }
  if (redirect != settings_.redirect_url) {
    return refuse("<code>redirect_uri</code> <code>" + HTMLEscape(redirect) +
                  "</code> does not match the developer key's <code>" + HTMLEscape(settings_.redirect_url) +
                  "</code>.");
  }

  std::string scopes;
  // Splits the scope on single spaces, skipping the empty pieces that doubled spaces leave. "a  b"
  // gives a, then an empty piece skipped, then b.
  for (std::string_view rest(scope); !rest.empty();) {
    const size_t sp = rest.find(' ');
    if (sp != 0) scopes += "<li><code>" + HTMLEscape(rest.substr(0, sp)) + "</code></li>";
    rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
  }

  std::string who;
  if (const User* acting = Acting(req)) {
    who = fmt::format(
        "<p>Signed in as <strong>{}</strong> ({}).</p><input type=\"hidden\" name=\"user\" value=\"{}\">",
        HTMLEscape(acting->name), HTMLEscape(RoleName(*acting)), acting->id);
  } else {
    // No cookie came with this request (a browser that keeps cookies from
    // frames apart, or a launch that did not start on the course page).
    std::string options;
    // Before any launch last_launch_ is 0, so nobody is preselected unless a user has id 0.
    const int64_t last = last_launch_;
    for (const auto& u : course_.users) {
      options += fmt::format("<option value=\"{}\"{}>{} ({})</option>", u.id, u.id == last ? " selected" : "",
                             HTMLEscape(u.name), HTMLEscape(RoleName(u)));
    }
    who = "<p>This browser did not say who is signed in. Authorize as: <select name=\"user\">" + options +
          "</select></p>";
  }

  // client_id, redirect_uri and state go back as hidden fields, so Consent must check them again.
  const std::string body = fmt::format(
      "<h1>modulon is requesting access to your account</h1>\n"
      "<form method=\"post\" action=\"/login/oauth2/confirm\">\n{}\n"
      "<table><tr><th>client_id</th><td><code>{}</code></td></tr>"
      "<tr><th>redirect_uri</th><td><code>{}</code></td></tr>"
      "<tr><th>state</th><td><code>{}</code></td></tr>"
      "<tr><th>scope</th><td><ul>{}</ul></td></tr></table>\n"
      "<input type=\"hidden\" name=\"client_id\" value=\"{}\">"
      "<input type=\"hidden\" name=\"redirect_uri\" value=\"{}\">"
      "<input type=\"hidden\" name=\"state\" value=\"{}\">\n"
      "<p><button class=\"btn\" name=\"decision\" value=\"authorize\">Authorize</button> "
      "<button class=\"btn secondary\" name=\"decision\" value=\"cancel\">Cancel</button></p>\n</form>",
      who, HTMLEscape(clientID), HTMLEscape(redirect), HTMLEscape(state), scopes, HTMLEscape(clientID),
      HTMLEscape(redirect), HTMLEscape(state));
  return HTML(200, Layout(course_, "Authorize modulon", body));
}

Reply Site::Consent(const RecordedRequest& req) {
  const auto f = req.FormFields();
  const std::string redirect = Field(f, "redirect_uri");
  // Checked again: the form comes back from the browser.
  if (Field(f, "client_id") != settings_.client_id || redirect != settings_.redirect_url) {
    return HTML(400, Layout(course_, "Authorization refused",
                            "<h1>Authorization refused</h1><p>Unknown client or redirect_uri.</p>"));
  }
  std::string location = redirect + (redirect.find('?') == std::string::npos ? "?" : "&");
  const std::string decision = Field(f, "decision");
  if (decision == "authorize") {
    // The user comes from the form, either the hidden field or the select, not from the cookie.
    const auto uid = ParseInt64(Field(f, "user"));
    const User* user = uid ? course_.FindUser(*uid) : nullptr;
    if (!user) return HTML(400, Layout(course_, "Unknown user", "<h1>Unknown user</h1>"));
    location += "code=" + PercentEncode(canvas_.IssueCode(user->id));
  } else if (decision == "cancel") {
    location += "error=access_denied";
  } else {
    // Any decision other than authorize or cancel, including none, is refused without redirecting.
    return HTML(400, Layout(course_, "Authorization", "<h1>Authorize or Cancel?</h1>"));
  }
  // The state is echoed back, percent-encoded, even when it is empty.
  location += "&state=" + PercentEncode(Field(f, "state"));
  return Redirect(location);
}

Reply Site::CalendarPage(const RecordedRequest& req) {
  const auto q = req.QueryFields();
  const auto uid = ParseInt64(Field(q, "user"));
  const User* user = uid ? course_.FindUser(*uid) : nullptr;
  if (!user) {
    std::string links;
    for (const auto& u : course_.users) {
      links += fmt::format("<li><a href=\"/calendar?user={}\">{}</a></li>", u.id, HTMLEscape(u.name));
    }
    // Without ?user= the list is a normal 200 page. An id that does not parse or names nobody gets
    // the same list with 404.
    return HTML(Field(q, "user").empty() ? 200 : 404,
                Layout(course_, "Calendar", "<h1>Calendars</h1><ul>" + links + "</ul>"));
  }

  struct Row {
    std::string start, end, title, description;
  };
  std::vector<Row> rows;
  // Events are kept as the form fields modulon posted, so a field it did not send shows as empty.
  for (const auto& ev : canvas_.CalendarEventsBy(user->id)) {
    auto get = [&](const char* k) {
      auto it = ev.find(k);
      return it == ev.end() ? std::string() : it->second;
    };
    rows.push_back({get("calendar_event[start_at]"), get("calendar_event[end_at]"),
                    get("calendar_event[title]"), get("calendar_event[description]")});
  }
  // The start values are compared as strings, which orders them by time only when they share one
  // format. The stable sort keeps events with equal starts in the order the fake returns them.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.start < b.start; });

  std::string table;
  for (const auto& r : rows) {
    std::string when = HTMLEscape(r.start);
    // The end is shown only when it is present and differs from the start.
    if (!r.end.empty() && r.end != r.start) when += " &ndash; " + HTMLEscape(r.end);
    table += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td></tr>\n", when, HTMLEscape(r.title),
                         HTMLEscape(r.description));
  }
  const std::string body = fmt::format(
      "<h1>Calendar of {}</h1>\n{}", HTMLEscape(user->name),
      rows.empty()
          ? std::string("<p>No events yet. Copy an activity into the calendar in modulon, then reload.</p>")
          : "<table><tr><th>Date</th><th>Title</th><th>Description</th></tr>\n" + table + "</table>");
  return HTML(200, Layout(course_, "Calendar of " + user->name, body));
}

}  // namespace modulon::devcanvas
