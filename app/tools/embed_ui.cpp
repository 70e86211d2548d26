// Build step: compresses every file of a front-end folder with Brotli and writes a C++ source
// that defines `const EmbeddedFiles& quorlith_app::page::NAME()` over them, keyed "/path", with
// the SHA-256 digest of "/app.js" for the page's security policy.
//   embed_ui FOLDER OUT.cpp NAME
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"

namespace fs = std::filesystem;

namespace {

// Every regular file below `dir`, as "/a/b" keys; a missing folder holds none.
void collect(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out) {
  // The error code makes a folder that can't be opened yield an empty iteration instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string key = prefix + "/" + entry.path().filename().string();
    if (entry.is_directory())
      collect(entry.path(), key, out);
    else if (entry.is_regular_file())
      out.push_back(key);
  }
}

// Returns the Brotli stream of `bytes`, at the slowest, densest setting; the cost is paid once, at
// build time.
std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  // In and out: the buffer's capacity going in, the bytes written coming out, hence the resize
  // below.
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string base64(const std::string& raw) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends: a 32-byte digest needs 4 * 11 + 1 = 45, and the returned 44 leaves the NUL out.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Escapes every byte, so "/a" becomes \x2f\x61. A \x escape takes in all hex digits after it, so a
// plain "b" left behind one would be read as part of it.
std::string c_string(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("\\x{:02x}", c);
  return out;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 4) {
    std::fputs("usage: embed_ui FOLDER OUT.cpp NAME\n", stderr);
    return 2;
  }
  const fs::path dir = argv[1];
  const std::string name = argv[3];
  std::vector<std::string> keys;
  collect(dir, "", keys);
  // Directory order is unspecified; sorting gives the same source for the same files.
  std::sort(keys.begin(), keys.end());

  std::string src = "#include \"page/files.h\"\n\nnamespace quorlith_app::page {\nnamespace {\n";
  std::string entries, digest;
  for (size_t i = 0; i < keys.size(); ++i) {
    // The key's leading slash must go: joining `dir` with an absolute path would drop `dir`.
    auto bytes = quorlith::util::read_file(dir / keys[i].substr(1));
    if (!bytes) throw std::runtime_error("reading " + keys[i] + ": " + bytes.error().chain());
    const std::string packed = compress(*bytes);
    // The index ties each array to its entry: the second key's bytes are f1.
    src += fmt::format("const unsigned char f{}[] = {{", i);
    for (size_t j = 0; j < packed.size(); ++j)
      src +=
          fmt::format("{}{}", j % 24 == 0 ? "\n  " : "", static_cast<unsigned>(static_cast<unsigned char>(packed[j]))) +
          ",";
    src += "\n};\n";
    // Both sizes are kept: the packed one bounds the view of the array, the last is the length
    // before compression.
    entries += fmt::format("    {{\"{}\", {{reinterpret_cast<const char*>(f{}), {}}}, {}}},\n", c_string(keys[i]), i,
                           packed.size(), bytes->size());
    // Hashed before compression, because the web view checks the script's decoded text. Without an
    // "/app.js" the digest stays empty.
    if (keys[i] == "/app.js") {
      quorlith::util::Digest sha(quorlith::util::DigestKind::Sha256);
      sha.update(*bytes);
      digest = "sha256-" + base64(sha.finish());
    }
  }
  src += "}  // namespace\n\n";
  src += fmt::format("const EmbeddedFiles& {}() {{\n", name);
  // C++ has no zero-length arrays, so an empty folder gets no `list`.
  if (keys.empty()) {
    src += "  static const EmbeddedFiles files{{}, \"\"};\n";
  } else {
    src += "  static const EmbeddedFile list[] = {\n" + entries + "  };\n";
    src += fmt::format("  static const EmbeddedFiles files{{list, \"{}\"}};\n", digest);
  }
  src += "  return files;\n}\n\n}  // namespace quorlith_app::page\n";
  // Written only once every file has been read and packed, so an earlier failure leaves the
  // previous output alone.
  if (auto written = quorlith::util::write_file_atomic(argv[2], src); !written)
    throw std::runtime_error(written.error().chain());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "embed_ui: %s\n", e.what());
  return 1;
}
