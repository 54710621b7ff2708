#pragma once

#include <filesystem>
#include <string>

#include "web/http.h"

namespace zz::web {

// Serves `relPath` (a URL path, still percent-encoded) from below `root` with the usual file
// semantics: content type from the name, Last-Modified and If-Modified-Since, single byte
// ranges, a directory answered with its index.html or a listing, 404 for what is missing.
// Nothing outside `root` can be named: the path is cleaned before it is joined.
void serveFile(const Request& req, Response& res, const std::filesystem::path& root, std::string_view relPath);

// Strips `prefix` from the request path and serves the rest from `root`.
Handler StaticFiles(std::string prefix, std::filesystem::path root);

// The dashboard application under "/admin": its files, and index.html for any other path so
// that the application's own routes load it.
Handler Dashboard(std::filesystem::path appDir);
// <base>/admin-wisp/dist when it exists, else <base>/admin/dist.
std::filesystem::path chooseDashboardDir(const std::filesystem::path& baseDir);

// "/a/./b/../c" → "/a/c"; always rooted, never above the root.
std::string cleanPath(std::string_view path);
std::string contentTypeFor(const std::filesystem::path& file);

}  // namespace zz::web
