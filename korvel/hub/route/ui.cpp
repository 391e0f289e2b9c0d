/*
 * Serves static files from one directory over HTTP. uiHandler decodes the wildcard part of the
 * request path and gives runtime::Blocking a job in which locate picks the file and the whole of
 * it is read into memory. The answer carries the type contentType derives from the extension. A
 * bad name, a missing file and a failed open all end in the same not-found answer.
 */
#include <filesystem>
#include <fstream>
#include <iterator>

#include "korvel/common/base/blocking.h"
#include "korvel/hub/route/common.h"

namespace korvel::hub::route {
namespace {

namespace fs = std::filesystem;

// Looks only at the last extension and compares case-sensitively: app.js.map goes out as
// application/json, while app.JS falls through to application/octet-stream.
std::string_view contentType(const fs::path& p) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".ico", "image/x-icon"}, {".webp", "image/webp"}, {".woff", "font/woff"}, {".woff2", "font/woff2"},
      {".ttf", "font/ttf"}, {".txt", "text/plain; charset=utf-8"}, {".map", "application/json"},
      {".wasm", "application/wasm"}, {".webmanifest", "application/manifest+json"}, {".xml", "text/xml; charset=utf-8"},
  };
  auto ext = p.extension().string();
  for (auto& [e, t] : kTypes)
    if (e == ext) return t;
  return "application/octet-stream";
}

// The file under root the request names, after symbolic links; none when it lies outside root or is absent.
std::optional<fs::path> locate(const std::string& root, const std::string& rel) {
  std::error_code ec;
  auto base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // relative_path drops a leading slash; without that, appending an absolute path would replace
  // base. weakly_canonical resolves .. and links but tolerates a missing tail, which the canonical
  // call below then rejects.
  auto p = fs::weakly_canonical(base / fs::path(rel).relative_path(), ec);
  if (ec) return std::nullopt;
  if (fs::is_directory(p, ec)) p /= "index.html";
  p = fs::canonical(p, ec);
  if (ec || !fs::is_regular_file(p, ec)) return std::nullopt;
  auto b = base.string(), s = p.string();
  // The separator test keeps out siblings that share the prefix: with base /srv/ui, /srv/ui2/a
  // starts with it but has '2' at index 7.
  if (!(s.size() > b.size() && s.starts_with(b) && s[b.size()] == '/')) return std::nullopt;
  return p;
}

}  // namespace

HandlerFn uiHandler(std::string dir) {
  return [dir](http::ResponseWriter& w, Request& r) -> Task<void> {
    auto rel = pathUnescape(r.Param("*"));
    if (!rel || rel->find('\0') != std::string::npos) {
      co_await http::NotFound(w);
      co_return;
    }
    // Captures copies, so the job does not lean on the request.
    auto read = [dir, rel = *rel]() -> Result<std::pair<fs::path, std::string>> {
      auto p = locate(dir, rel);
      if (!p) return Fail("not found");
      std::ifstream f(*p, std::ios::binary);
      if (!f) return Fail("not found");
      std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      return std::pair{*p, std::move(body)};
    };
    auto job = runtime::Blocking(nullptr, std::move(read));
    auto file = co_await std::move(job);
    if (!file) {
      co_await http::NotFound(w);
      co_return;
    }
    w.Headers().Set("Content-Type", std::string(contentType(file->first)));
    w.WriteHeader(200);
    co_await w.Write(std::as_bytes(std::span(file->second.data(), file->second.size())));
  };
}

}  // namespace korvel::hub::route
