// Model stores: listing their models and copying one from the user's store into ours.
#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorlith/model/runtime.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/utf8.h"

namespace quorlith::runtime {

namespace fs = std::filesystem;

namespace {

// The manifest's place below a store: manifests/registry/namespace/model/tag. A name is
// [namespace "/"] model [":" tag]; its parts become folders, so none may be empty, "." or "..".
Result<fs::path> manifest_path(std::string_view name) {
  std::string_view base = name, tag = "latest";
  if (auto colon = name.find(':'); colon != std::string_view::npos) {
    base = name.substr(0, colon);
    tag = name.substr(colon + 1);
  }
  std::string_view ns = "library", model = base;
  if (auto slash = base.find('/'); slash != std::string_view::npos) {
    ns = base.substr(0, slash);
    model = base.substr(slash + 1);
  }
  fs::path relative = fs::path("manifests") / std::string(kRegistryFolder);
  for (std::string_view part : {ns, model, tag}) {
    std::string_view rest = part;
    while (true) {
      auto slash = rest.find('/');
      std::string_view piece = rest.substr(0, slash);
      if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos)
        return fail("\"{}\" is not a model name", util::lossy_utf8(name));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    relative /= std::string(part);
  }
  return relative;
}

// The blob digests a manifest names: each layer's, then the config's.
Result<std::vector<std::string>> blob_digests(const util::Json& manifest) {
  std::vector<std::string> digests;
  if (!manifest.is_object()) return digests;
  auto add = [&](const util::Json& entry) {
    if (!entry.is_object()) return;
    auto digest = entry.find("digest");
    if (digest != entry.end() && digest->is_string()) digests.push_back(digest->get<std::string>());
  };
  if (auto layers = manifest.find("layers"); layers != manifest.end() && layers->is_array())
    for (const auto& layer : *layers) add(layer);
  if (auto config = manifest.find("config"); config != manifest.end()) add(*config);
  // A digest becomes a file name: only the one form the server writes.
  for (const auto& d : digests)
    if (!d.starts_with("sha256:") || !util::is_lower_hex(std::string_view(d).substr(7), 64))
      return fail("the manifest names a bad digest \"{}\"", util::lossy_utf8(d));
  return digests;
}

// Copies a file to a temporary sibling of `to`, flushes it and renames it into place, so a cut
// copy never sits under the final name.
Result<void> copy_into_place(const fs::path& from, const fs::path& to) {
  util::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(errno_error(fmt::format("opening {}", from.string()), errno));
  std::string buffer(1 << 20, '\0');
  return util::write_file_atomic_with(to, [&](int out) {
    for (;;) {
      ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : 0;
      if (int err = util::write_all(out, std::string_view(buffer.data(), static_cast<size_t>(n)))) return err;
    }
  });
}

// Where a manifest waits, at the top of the store, until its blobs are all in place.
constexpr std::string_view kStagedManifest = ".manifest";

bool present(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The names of the entries of a folder, or none when it cannot be listed as one.
std::vector<std::string> entries(const fs::path& folder) {
  auto names = util::list_names(folder);
  return names ? std::move(*names) : std::vector<std::string>{};
}

}  // namespace

Result<uint64_t> Runtime::adopt(std::string_view model, const std::optional<fs::path>& store) const {
  fs::path source = store ? *store : user_models_dir();
  QUORLITH_ASSIGN_OR_RETURN(auto relative, manifest_path(model));

  fs::path source_manifest = source / relative;
  QUORLITH_ASSIGN_OR_RETURN(
      auto bytes, with_contextf(util::read_file(source_manifest), "no local model at {}", source_manifest.string()));
  QUORLITH_ASSIGN_OR_RETURN(auto manifest, util::parse_json(bytes));
  QUORLITH_ASSIGN_OR_RETURN(auto digests, blob_digests(manifest));

  remove_cut_copies(models_dir());
  fs::path blobs = models_dir() / "blobs";
  if (int err = util::create_folders(blobs, 0755)) return fail(errno_error("creating " + blobs.string(), err));

  uint64_t copied = 0;
  for (const auto& digest : digests) {
    std::string file = digest;
    std::replace(file.begin(), file.end(), ':', '-');
    if (present(blobs / file)) continue;
    fs::path from = source / "blobs" / file;
    QUORLITH_TRY(with_contextf(copy_into_place(from, blobs / file), "copying {}", from.string()));
    ++copied;
  }

  fs::path target = models_dir() / relative;
  if (int err = util::create_folders(target.parent_path(), 0755))
    return fail(errno_error("creating " + target.parent_path().string(), err));
  // Staged at the top of the store, where no listing looks: a temporary file left by a cut
  // copy beside the tag would be listed as a model of its own.
  fs::path staged = util::unique_temp_sibling(models_dir() / std::string(kStagedManifest));
  QUORLITH_TRY(util::write_file_atomic(staged, bytes));
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(staged.c_str());
    return fail(errno_error(fmt::format("writing {}", target.string()), err));
  }
  return copied;
}

void remove_cut_copies(const fs::path& store) {
  util::remove_stale_temp_siblings(store / "blobs", [](std::string_view base) { return base.starts_with("sha256-"); });
  util::remove_stale_temp_siblings(store, [](std::string_view base) { return base.starts_with(kStagedManifest); });
  // Manifests written in place beside their tag by earlier versions.
  fs::path registry = store / "manifests" / std::string(kRegistryFolder);
  for (const auto& ns : entries(registry))
    for (const auto& model : entries(registry / ns))
      util::remove_stale_temp_siblings(registry / ns / model, [](std::string_view) { return true; });
}

std::vector<std::string> manifests_in(const fs::path& store) {
  fs::path registry = store / "manifests" / std::string(kRegistryFolder);
  std::vector<std::string> names;
  for (const auto& ns : entries(registry))
    for (const auto& model : entries(registry / ns))
      for (const auto& tag : entries(registry / ns / model)) {
        if (!util::is_file(registry / ns / model / tag)) continue;
        std::string name = util::lossy_utf8(model) + ":" + util::lossy_utf8(tag);
        names.push_back(ns == "library" ? name : util::lossy_utf8(ns) + "/" + name);
      }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quorlith::runtime
