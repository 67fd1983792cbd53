/*
 * Maps request paths to the assets embedded in the executable and picks a Content-Type from the
 * file extension. findAsset normalizes the path, falls back to index.html for routes, and scans
 * embeddedAssets linearly.
 */
#include "shell/assets.hpp"

namespace corvelle::shell {

std::string_view mimeType(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

AssetHit findAsset(std::string_view requestPath) {
  std::string_view p = requestPath;
  // The query and fragment are dropped and the leading slashes stripped, so "/assets/x.js?v=1"
  // becomes "assets/x.js".
  if (auto q = p.find_first_of("?#"); q != std::string_view::npos) p = p.substr(0, q);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  auto lastSlash = p.rfind('/');
  std::string_view base = lastSlash == std::string_view::npos ? p : p.substr(lastSlash + 1);
  // Only the last path segment is checked for a dot, so "/v1.2/servers" counts as a route and gets
  // index.html.
  bool hasExtension = base.find('.') != std::string_view::npos;
  if (p.empty() || !hasExtension) p = "index.html";
  for (const Asset& a : embeddedAssets()) {
    // A path with an extension that matches no asset gives a null asset, which the caller answers
    // with 404.
    if (a.path == p) return {&a, mimeType(a.path)};
  }
  return {};
}

}  // namespace corvelle::shell
