// The multi-pattern prefilter of the body signatures: an Aho-Corasick automaton over the anchors that
// reports every occurrence of every anchor, overlapping ones and equal anchors of different
// signatures included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlith::ndb {

// One occurrence: bytes [start, end) of the text equal pattern `id`.
struct PrefilterHit {
  size_t start = 0;
  size_t end = 0;
  uint32_t id = 0;
  bool operator==(const PrefilterHit&) const = default;
};

// Built once, then read by any number of threads. Pattern ids are indexes into the list given to
// `build`. The automaton is stored in flat arrays: the root, its children and every state with many
// children hold full 256-entry rows; the rest keep their few edges sorted and fall back along
// their failure link.
class Prefilter {
 public:
  // Every pattern must be non-empty.
  static Prefilter build(std::span<const std::string> patterns);

  // Calls `on_hit(PrefilterHit)` for each occurrence, ordered by end position (within one end,
  // longer patterns first, equal patterns by ascending id).
  template <class F>
  void for_each_hit(std::string_view text, F&& on_hit) const;

  // Every occurrence, in the order of for_each_hit.
  std::vector<PrefilterHit> find_all(std::string_view text) const;

  size_t pattern_count() const { return pattern_count_; }
  size_t state_count() const { return nodes_.size(); }
  // Bytes held on the heap by the automaton.
  uint64_t heap_bytes() const;

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  static constexpr uint32_t kDense = 0xFFFFFFFFu;  // `edge_count` of a state with a full row
  static constexpr uint32_t kLinear = 8;           // up to this many edges are searched in order

  // The hot part of a state: 16 bytes.
  struct Node {
    uint32_t edges = 0;       // first edge, or the first entry of its row when dense
    uint32_t edge_count = 0;  // kDense for a full row
    uint32_t fail = 0;        // longest proper suffix that is a state
    uint32_t out = kNone;     // this state when it ends patterns, else the nearest suffix that does
  };

  uint32_t next(uint32_t state, uint8_t byte) const {
    for (;;) {
      const Node& n = nodes_[state];
      if (n.edge_count == kDense) return rows_[n.edges + byte];
      const uint8_t* b = edge_bytes_.data() + n.edges;
      if (n.edge_count <= kLinear) {
        for (uint32_t i = 0; i < n.edge_count; ++i)
          if (b[i] == byte) return edge_targets_[n.edges + i];
      } else {
        uint32_t lo = 0, hi = n.edge_count;
        while (lo < hi) {
          uint32_t mid = (lo + hi) / 2;
          if (b[mid] < byte) lo = mid + 1; else hi = mid;
        }
        if (lo < n.edge_count && b[lo] == byte) return edge_targets_[n.edges + lo];
      }
      state = n.fail;  // ends at the root, which is dense
    }
  }

  std::vector<Node> nodes_;
  std::vector<uint32_t> rows_;          // dense rows, 256 entries each, failures resolved
  std::vector<uint8_t> edge_bytes_;     // sparse edges, sorted by byte per state
  std::vector<uint32_t> edge_targets_;
  std::vector<uint32_t> dict_;          // per state: nearest proper suffix state that ends patterns
  std::vector<uint32_t> depth_;         // per state: length of the bytes it stands for
  std::vector<uint32_t> ids_begin_;     // per state + 1: its pattern ids are ids_[begin[s], begin[s+1])
  std::vector<uint32_t> ids_;
  size_t pattern_count_ = 0;
};

template <class F>
void Prefilter::for_each_hit(std::string_view text, F&& on_hit) const {
  if (nodes_.empty()) return;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  uint32_t state = 0;
  for (size_t i = 0; i < n; ++i) {
    state = next(state, p[i]);
    uint32_t t = nodes_[state].out;
    if (t == kNone) [[likely]]
      continue;
    const size_t end = i + 1;
    do {
      const size_t start = end - depth_[t];
      for (uint32_t k = ids_begin_[t]; k < ids_begin_[t + 1]; ++k) on_hit(PrefilterHit{start, end, ids_[k]});
      t = dict_[t];
    } while (t != kNone);
  }
}

}  // namespace quorlith::ndb
