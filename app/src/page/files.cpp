/*
 * Picks the embedded file that answers a requested path, unpacks it, and supplies its media type
 * and the policy header. The window's scheme handler runs lookup, decompress and media_type in
 * that order, passing the found file's own path, so a fallback page is typed as HTML whatever was
 * asked.
 */
#include "page/files.h"

#include <brotli/decode.h>
#include <fmt/format.h>

namespace quorlith_app::page {

namespace {

const EmbeddedFile* find(const EmbeddedFiles& files, std::string_view path) {
  for (const EmbeddedFile& file : files.files)
    if (file.path == path) return &file;
  return nullptr;
}

}  // namespace

const EmbeddedFile* lookup(const EmbeddedFiles& files, std::string_view path) {
  if (const auto* file = find(files, path)) return file;
  // "/docs" and "/docs/" both try "/docs/index.html"; "/" shrinks to nothing and gives
  // "/index.html".
  std::string folder(path);
  if (folder.ends_with('/')) folder.pop_back();
  if (const auto* file = find(files, folder + "/index.html")) return file;
  // An unknown path still yields the page, so a caller needing one exact file must compare the
  // returned path.
  return find(files, "/index.html");
}

quorlith::Result<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written, which exposes output
  // shorter than recorded.
  size_t size = out.size();
  const auto result = BrotliDecoderDecompress(file.brotli.size(), reinterpret_cast<const uint8_t*>(file.brotli.data()),
                                              &size, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size)
    return quorlith::fail("the embedded file {} does not decompress", file.path);
  return out;
}

std::string_view media_type(std::string_view path) {
  struct Type {
    std::string_view extension, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".ttf", "font/ttf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
  };
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Case-sensitive: "/A.PNG" gets the fallback type.
  for (const auto& t : kTypes)
    if (name.ends_with(t.extension)) return t.type;
  return "application/octet-stream";
}

std::string content_security_policy(const EmbeddedFiles& files) {
  std::string scripts = "'self'";
  // Without a digest, an empty quoted source would be added.
  if (!files.app_js_digest.empty()) scripts += fmt::format(" '{}'", files.app_js_digest);
  return fmt::format(
      "default-src 'self'; script-src {}; style-src 'self'; font-src 'self'; img-src 'self' data:; "
      "connect-src 'none'",
      scripts);
}

}  // namespace quorlith_app::page
