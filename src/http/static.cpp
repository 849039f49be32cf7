#include "http/static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "common/text.h"
#include "http/response.h"

namespace modulon::http {

namespace {

using MimeMap = std::unordered_map<std::string, std::string>;

// The types browsers care most about; they win over the system's table so that
// scripts and style sheets always carry the type browsers insist on.
const MimeMap& BuiltinTypes() {
  static const MimeMap m = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  return m;
}

// /etc/mime.types, read once for the life of the process.
const MimeMap& SystemTypes() {
  static const MimeMap m = [] {
    MimeMap types;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      line = line.substr(0, line.find('#'));
      std::istringstream fields(line);
      std::string type, ext;
      if (!(fields >> type)) continue;
      if (type.starts_with("text/") && type.find(';') == std::string::npos) type += "; charset=utf-8";
      while (fields >> ext) {
        for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        types.emplace("." + ext, type);
      }
    }
    return types;
  }();
  return m;
}

std::string TypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(name.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto it = BuiltinTypes().find(ext); it != BuiltinTypes().end()) return it->second;
  if (auto it = SystemTypes().find(ext); it != SystemTypes().end()) return it->second;
  return "";
}

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return "";
  return buf;
}

bool Within(const std::string& path, const std::string& root) {
  return path == root || (path.starts_with(root) && (root.ends_with('/') || path[root.size()] == '/'));
}

bool HasDotDot(std::string_view p) {
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

void NotFound(ResponseWriter& w) { WriteError(w, "404 page not found", 404); }

bool ReadFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[64 * 1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

// Files up to this size stay in memory, checked against the file's size and
// modification time on every request.
constexpr off_t kMaxCachedBytes = 1 << 20;

struct CachedFile {
  off_t size = 0;
  timespec mtime{};
  std::string body;
};

class FileCache {
 public:
  // The file's contents, from memory while its size and time are those of st.
  bool Read(const std::string& path, const struct stat& st, std::string& out) {
    if (st.st_size <= kMaxCachedBytes) {
      std::lock_guard lock(mu_);
      auto it = files_.find(path);
      if (it != files_.end() && Same(it->second, st)) {
        out = it->second->body;
        return true;
      }
    }
    if (!ReadFile(path, out)) return false;
    if (st.st_size <= kMaxCachedBytes && static_cast<off_t>(out.size()) == st.st_size) {
      auto entry = std::make_shared<CachedFile>(CachedFile{st.st_size, st.st_mtim, out});
      std::lock_guard lock(mu_);
      files_[path] = std::move(entry);
    }
    return true;
  }

 private:
  static bool Same(const std::shared_ptr<const CachedFile>& f, const struct stat& st) {
    return f->size == st.st_size && f->mtime.tv_sec == st.st_mtim.tv_sec &&
           f->mtime.tv_nsec == st.st_mtim.tv_nsec;
  }

  std::mutex mu_;
  // Keyed by the resolved path under the root: as many as the root has files.
  std::unordered_map<std::string, std::shared_ptr<const CachedFile>> files_;
};

// A validator that changes whenever the file's size or modification time does.
std::string ETagOf(const struct stat& st) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx-%lx\"", static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec),
                static_cast<unsigned long>(st.st_mtim.tv_nsec));
  return buf;
}

std::string HTTPTime(time_t t) {
  tm gmt{};
  gmtime_r(&t, &gmt);
  char buf[64];
  return std::string(buf, strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt));
}

// Whether a conditional GET may be answered 304 (RFC 9110, 13.1.2 and
// 13.1.3: If-None-Match, when sent, decides alone).
bool NotModified(const Request& r, const std::string& etag, const std::string& lastModified) {
  if (r.headers.Has("If-None-Match")) {
    std::string_view list = r.headers.Get("If-None-Match");
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string_view tag = Trim(list.substr(0, comma));
      if (tag.starts_with("W/")) tag.remove_prefix(2);
      if (tag == "*" || tag == etag) return true;
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
  }
  return r.headers.Get("If-Modified-Since") == lastModified;
}

}  // namespace

Handler FileServer(std::string root, std::string stripPrefix) {
  auto cache = std::make_shared<FileCache>();
  return [root = std::move(root), strip = std::move(stripPrefix), cache](Request& r, ResponseWriter& w) {
    std::string_view p = r.path;
    if (!p.starts_with(strip)) return NotFound(w);
    p.remove_prefix(strip.size());
    std::string rel = p.starts_with('/') ? std::string(p) : "/" + std::string(p);
    if (rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos || HasDotDot(rel)) {
      return WriteError(w, "invalid URL path", 400);
    }

    // The root is resolved per request: the front end may be deployed (or
    // replaced through a symlink) while the service runs.
    std::string realRoot = RealPath(root);
    if (realRoot.empty()) return NotFound(w);
    std::string real = RealPath(root + rel);
    if (real.empty() || !Within(real, realRoot)) return NotFound(w);

    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return NotFound(w);
    // The type follows the name the browser asked for, as it would expect.
    std::string name = rel;
    if (S_ISDIR(st.st_mode)) {
      name = "index.html";
      if (!rel.ends_with('/')) {
        // Relative links in the directory's page need the closing slash.
        std::string_view base = std::string_view(rel).substr(rel.rfind('/') + 1);
        std::string location = boost::urls::encode(base, boost::urls::pchars) + "/";
        if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
        w.Header().Set("Location", location);
        w.WriteHeader(301);
        return;
      }
      real = RealPath(real + "/index.html");
      if (real.empty() || !Within(real, realRoot) || ::stat(real.c_str(), &st) != 0) return NotFound(w);
    }
    if (!S_ISREG(st.st_mode)) return NotFound(w);

    // Browsers ask again on every use (no-cache) and get 304 while the file
    // is unchanged: a new front end reaches them at once.
    const std::string etag = ETagOf(st);
    const std::string lastModified = HTTPTime(st.st_mtim.tv_sec);
    w.Header().Set("Cache-Control", "no-cache");
    w.Header().Set("ETag", etag);
    w.Header().Set("Last-Modified", lastModified);
    if ((r.method == "GET" || r.method == "HEAD") && NotModified(r, etag, lastModified)) {
      w.WriteHeader(304);
      return;
    }
    std::string body;
    if (!cache->Read(real, st, body)) return NotFound(w);
    std::string type = TypeByExtension(name);
    w.Header().Set("Content-Type", type.empty() ? DetectContentType(body) : type);
    w.WriteHeader(200);
    w.Write(body);
  };
}

}  // namespace modulon::http
