/*
 * Serves a built web interface from disk through up to two GET routes, chosen once at mount time
 * by what exists under `dist`. Asset requests pass through a path check that resolves links before
 * a file is named in the response, and the extension then decides the content type. Other paths
 * get the index page, except those under `api/`, which get a 404.
 */
#include "api/static_ui.h"

#include <fstream>
#include <sstream>

#include "api/api_app.h"
#include "common/text.h"

namespace velloran::api {

namespace fs = std::filesystem;

// Only the last suffix counts, compared in lower case: `app.js.map` is looked up as `.map` and
// gives `application/json`, and `LOGO.PNG` matches `.png`. An unlisted or missing extension falls
// through to the generic binary type.
const char* content_type_for(const fs::path& file) {
  static const std::pair<const char*, const char*> kTypes[] = {{".html", "text/html; charset=utf-8"},
                                                               {".js", "text/javascript; charset=utf-8"},
                                                               {".mjs", "text/javascript; charset=utf-8"},
                                                               {".css", "text/css; charset=utf-8"},
                                                               {".json", "application/json"},
                                                               {".map", "application/json"},
                                                               {".svg", "image/svg+xml"},
                                                               {".png", "image/png"},
                                                               {".jpg", "image/jpeg"},
                                                               {".jpeg", "image/jpeg"},
                                                               {".gif", "image/gif"},
                                                               {".webp", "image/webp"},
                                                               {".ico", "image/x-icon"},
                                                               {".woff", "font/woff"},
                                                               {".woff2", "font/woff2"},
                                                               {".ttf", "font/ttf"},
                                                               {".txt", "text/plain; charset=utf-8"},
                                                               {".wasm", "application/wasm"}};
  std::string ext = to_lower_ascii(file.extension().string());
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

namespace {

Response not_found() { return Response::error(404, "Not Found"); }

// The file under `root` named by a request path, or nothing when the path
// leaves `root` (through "..", an absolute part, or a link pointing out).
std::optional<fs::path> file_under(const fs::path& root, const std::string& relative) {
  // A NUL would end the name early once it reaches the system as a C string, so the file opened
  // could differ from the path checked.
  if (relative.empty() || relative.find('\0') != std::string::npos) return std::nullopt;
  fs::path rel(relative);
  if (rel.is_absolute()) return std::nullopt;
  // Refuses any `..` component, even one that would stay inside, such as `a/../b.js`. A name that
  // merely contains dots, like `a..b.js`, passes.
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  std::error_code ec;
  // Both sides are resolved so that they compare like with like: if `root` itself is reached
  // through a link, its unresolved form would not match the resolved file. canonical() also fails
  // for a missing file, which ends here as nothing.
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(root / rel, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  // Compares whole path components, not characters: with root `/d/assets`, the file
  // `/d/assets-old/x` stops at the second name and is refused, though its text begins with the
  // root's. The file is inside only if every root component was matched.
  auto [root_end, ignored] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  if (root_end != real_root.end()) return std::nullopt;
  return real;
}

}  // namespace

bool mount_static_ui(ApiApp& app, const fs::path& dist) {
  std::error_code ec;
  bool mounted = false;
  fs::path assets = dist / "assets";
  // Looked up once, with the error-code overload so a missing folder skips the route instead of
  // throwing. A folder created after mounting is not served.
  if (fs::is_directory(assets, ec)) {
    app.add_route({"GET",
                   "/assets/{path:path}",
                   "static_assets",
                   "",
                   std::nullopt,
                   {},
                   [assets](RouteContext& ctx) {
                     auto file = file_under(assets, ctx.request().param("path"));
                     if (!file) return not_found();
                     Response r;
                     r.content_type = content_type_for(*file);
                     r.file = *file;
                     return r;
                   },
                   false});
    mounted = true;
  }
  fs::path index = dist / "index.html";
  if (fs::is_regular_file(index, ec)) {
    app.add_route({"GET",
                   "/{path:path}",
                   "interface_page",
                   "",
                   std::nullopt,
                   {},
                   [index](RouteContext& ctx) {
                     // The captured path has no leading slash, hence `api/` here; `apiary` does
                     // not match and gets the page.
                     if (starts_with(ctx.request().param("path"), "api/")) return not_found();
                     std::ifstream in(index, std::ios::binary);
                     // The index was present at mounting but may have gone since; that request
                     // gets a 404.
                     if (!in) return not_found();
                     std::ostringstream text;
                     text << in.rdbuf();
                     return Response::html(text.str());
                   },
                   false});
    mounted = true;
  }
  return mounted;
}

}  // namespace velloran::api
