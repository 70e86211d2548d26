// Speed of the body-signature prefilter and of the three digests on one core, over the same
// random buffer, so their costs per byte can be compared; and of the search in pieces that a big
// file gets, on all cores.
//   prefilter_bench SIGNATURES.ndb [MB]
// Prints {"anchors": n, "prefilter_mb_per_s": x, "scan_mb_per_s": x, "pieces_mb_per_s": x,
// "digests_mb_per_s": x}.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "quorlith/hashes.h"
#include "quorlith/ndb.h"
#include "quorlith/ndb_prefilter.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: prefilter_bench SIGNATURES.ndb [MB]\n");
    return 2;
  }
  auto text = quorlith::util::read_file(argv[1]);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().message().c_str());
    return 1;
  }
  quorlith::ndb::BodySigs sigs;
  sigs.load_text(*text, {}, "bench.ndb");
  sigs.finish();
  const size_t mb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  std::string buffer(mb << 20, '\0');
  std::mt19937_64 rng(1);
  for (size_t i = 0; i + 8 <= buffer.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(buffer.data() + i, &v, 8);
  }
  size_t hits = 0;
  const double prefilter = mb_per_s(buffer.size(), [&] {
    sigs.prefilter->for_each_hit(buffer, [&](const quorlith::ndb::PrefilterHit&) { ++hits; });
  });
  const double scan = mb_per_s(buffer.size(), [&] { hits += sigs.scan(buffer).size(); });
  const double pieces = mb_per_s(buffer.size(), [&] { hits += sigs.scan_in_pieces(buffer).size(); });
  const double digests = mb_per_s(buffer.size(), [&] { hits += quorlith::hashes::FileDigests::of(buffer).size; });
  std::printf(
      "{\"anchors\": %zu, \"prefilter_mb_per_s\": %.1f, \"scan_mb_per_s\": %.1f, \"pieces_mb_per_s\": %.1f, "
      "\"digests_mb_per_s\": %.1f}\n",
      sigs.anchors.size(), prefilter, scan, pieces, digests);
  return 0;
}
