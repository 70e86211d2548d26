// Speed of the body-signature prefilter and of the three digests on one core, over the same
// random buffer, so their costs per byte can be compared; and of the search in pieces that a big
// file gets, on all cores. Given a folder instead of a size, the prefilter alone runs over each of
// its files in turn, as the scan does, since real files cost it more than random bytes.
//   prefilter_bench SIGNATURES.ndb [MB]
//   prefilter_bench SIGNATURES.ndb FOLDER [MB]
// Prints {"anchors": n, "prefilter_mb_per_s": x, "scan_mb_per_s": x, "pieces_mb_per_s": x,
// "digests_mb_per_s": x}, or for a folder {"anchors": n, "shortest_anchor": n, "files": n,
// "bytes": n, "hits": n, "hits_digest": "x", "prefilter_mb_per_s": x}; the hits' digest does not
// depend on their order, so two builds can be compared on what they found.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "quorlith/signatures/hashes.h"
#include "quorlith/signatures/internal/ndb_prefilter.h"
#include "quorlith/signatures/ndb.h"
#include "quorlith/util/fs.h"

namespace {

template <class F>
double mb_per_s(size_t bytes, F&& f) {
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, bytes / 1048576.0 / s);
  }
  return best;
}

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

// The files of `folder`, by path, until `limit` bytes are read.
std::vector<std::string> read_folder(const std::filesystem::path& folder, size_t limit) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> files;
  size_t total = 0;
  for (const auto& path : paths) {
    if (total >= limit) break;
    auto text = quorlith::util::read_file(path);
    if (!text) continue;
    total += text->size();
    files.push_back(std::move(*text));
  }
  return files;
}

int run_folder(const quorlith::ndb::BodySigs& sigs, const std::filesystem::path& folder, size_t mb) {
  const std::vector<std::string> files = read_folder(folder, mb << 20);
  size_t bytes = 0;
  for (const auto& f : files) bytes += f.size();
  size_t shortest = SIZE_MAX;
  for (const auto& a : sigs.anchors()) shortest = std::min(shortest, a.size());
  uint64_t hits = 0, digest = 0;
  for (const auto& f : files)
    sigs.prefilter()->for_each_hit(f, [&](const quorlith::ndb::PrefilterHit& h) {
      ++hits;
      digest += mix(mix(h.start * 0x100000001b3ull + h.end) ^ h.id);
    });
  uint64_t sink = 0;
  const double speed = mb_per_s(bytes, [&] {
    for (const auto& f : files)
      sigs.prefilter()->for_each_hit(f, [&](const quorlith::ndb::PrefilterHit& h) { sink += h.id; });
  });
  std::printf(
      "{\"anchors\": %zu, \"shortest_anchor\": %zu, \"files\": %zu, \"bytes\": %zu, \"hits\": %llu, "
      "\"hits_digest\": \"%016llx\", \"prefilter_mb_per_s\": %.1f}\n",
      sigs.anchors().size(), shortest, files.size(), bytes, static_cast<unsigned long long>(hits),
      static_cast<unsigned long long>(digest), speed + (sink == 1 ? 1e-9 : 0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: prefilter_bench SIGNATURES.ndb [MB | FOLDER [MB]]\n");
    return 2;
  }
  auto text = quorlith::util::read_file(argv[1]);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().message().c_str());
    return 1;
  }
  quorlith::ndb::BodySigsBuilder builder;
  builder.load_text(*text, {}, "bench.ndb");
  const quorlith::ndb::BodySigs sigs = std::move(builder).finish();
  if (argc > 2 && std::filesystem::is_directory(argv[2]))
    return run_folder(sigs, argv[2], argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 512);
  const size_t mb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  std::string buffer(mb << 20, '\0');
  std::mt19937_64 rng(1);
  for (size_t i = 0; i + 8 <= buffer.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(buffer.data() + i, &v, 8);
  }
  size_t hits = 0;
  const double prefilter = mb_per_s(buffer.size(), [&] {
    sigs.prefilter()->for_each_hit(buffer, [&](const quorlith::ndb::PrefilterHit&) { ++hits; });
  });
  const double scan = mb_per_s(buffer.size(), [&] { hits += sigs.scan(buffer).size(); });
  const double pieces = mb_per_s(buffer.size(), [&] { hits += sigs.scan_in_pieces(buffer).size(); });
  const double digests = mb_per_s(buffer.size(), [&] { hits += quorlith::hashes::FileDigests::of(buffer).size; });
  std::printf(
      "{\"anchors\": %zu, \"prefilter_mb_per_s\": %.1f, \"scan_mb_per_s\": %.1f, \"pieces_mb_per_s\": %.1f, "
      "\"digests_mb_per_s\": %.1f}\n",
      sigs.anchors().size(), prefilter, scan, pieces, digests);
  return 0;
}
