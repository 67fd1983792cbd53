#pragma once
// The built UI carried inside the executable: index.html plus one hashed
// script and one hashed style sheet under assets/.
#include <span>
#include <string_view>

namespace corvelle::shell {

struct Asset {
  std::string_view path;  // without a leading slash, e.g. "assets/index-3f2a.js"
  std::string_view data;
};

std::span<const Asset> embeddedAssets();

struct AssetHit {
  const Asset* asset = nullptr;
  std::string_view mime;
};

// Resolves a request path ("/servers", "/assets/x.js?v=1"). Paths without a
// file extension are history routes of the single-page UI and get index.html.
AssetHit findAsset(std::string_view requestPath);
std::string_view mimeType(std::string_view path);

}  // namespace corvelle::shell
