// The front-end files compiled into the program, and what the window needs to serve them:
// the lookup with its fallback to the page, the media types and the security policy.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorlith/util/error.h"

namespace quorlith_app::page {

// One file of the front-end folder, keyed "/path/under/the/folder", stored Brotli-compressed.
struct EmbeddedFile {
  std::string_view path;
  std::string_view brotli;
  size_t size = 0;  // decompressed
};

struct EmbeddedFiles {
  std::span<const EmbeddedFile> files;
  // "sha256-…" of "/app.js" (base64), made when the files were embedded; empty without one.
  std::string_view app_js_digest;
};

// The program's own front end (the "ui" folder when it was built).
const EmbeddedFiles& ui_files();

// The file for a requested path: the path itself, else the path with "/index.html" appended,
// else "/index.html"; none when even that is missing.
const EmbeddedFile* lookup(const EmbeddedFiles& files, std::string_view path);

// The file's bytes as served.
quorlith::Result<std::string> decompress(const EmbeddedFile& file);

// The media type its extension names; "application/octet-stream" for any other.
std::string_view media_type(std::string_view path);

// The "Content-Security-Policy" header sent with every file: the page's own files only,
// pictures also from data: URLs, the embedded script's digest, and no connections (command
// calls go through the window's message channel, not the network).
std::string content_security_policy(const EmbeddedFiles& files);

}  // namespace quorlith_app::page
