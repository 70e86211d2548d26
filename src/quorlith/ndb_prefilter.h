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
// `build`; equal patterns share one state.
//
// The scan loop works on encoded states. The states where a scan spends its time (the root, its
// children and every state with many children) have full 256-entry rows with every failure already
// followed, so one table load per byte moves the scan on; the encoding also says whether the state
// ends a pattern, so a byte without a hit costs no further load. The other states search their few
// children and fall back along their failure link.
class Prefilter {
 public:
  // Every pattern must be non-empty; an empty one is a broken invariant (std::invalid_argument).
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
  // Encoded state: flags in the two high bits; below them the row offset (row × 256) of a state with
  // a full row, or the state number of a sparse one.
  static constexpr uint32_t kHit = 0x80000000u;
  static constexpr uint32_t kSparse = 0x40000000u;
  static constexpr uint32_t kIndex = 0x3FFFFFFFu;

  // A state, 16 bytes. States are numbered breadth first, so the children of a state are
  // consecutive (in ascending byte order) and the shallow states lie close together.
  struct Node {
    uint32_t first_child = 0;
    uint32_t fail = 0;      // encoded longest proper suffix that is a state
    uint32_t encoded = 0;   // this state, encoded
    uint16_t child_count = 0;
    uint8_t via = 0;        // the byte on the edge from the parent
    uint8_t unused = 0;
  };

  // The child of `n` reached by `byte`, or null.
  const Node* child(const Node& n, uint8_t byte) const {
    const Node* c = nodes_.data() + n.first_child;
    uint32_t lo = 0, hi = n.child_count;
    while (hi - lo > 8) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (c[mid].via < byte) lo = mid + 1;
      else hi = mid + 1;  // the child, if any, is at mid or before
    }
    for (; lo < hi; ++lo)
      if (c[lo].via == byte) return c + lo;
    return nullptr;
  }

  // The encoded state after `byte` from the sparse state `node`.
  uint32_t next_sparse(uint32_t node, uint8_t byte) const {
    for (;;) {
      const Node& n = nodes_[node];
      if (const Node* c = child(n, byte)) return c->encoded;
      if (!(n.fail & kSparse)) return rows_[(n.fail & kIndex) + byte];  // the root has a row: this ends
      node = n.fail & kIndex;
    }
  }

  uint32_t node_of(uint32_t encoded) const {
    return encoded & kSparse ? encoded & kIndex : row_node_[(encoded & kIndex) >> 8];
  }

  template <class F>
  void report(uint32_t encoded, size_t end, F& on_hit) const;

  std::vector<Node> nodes_;
  std::vector<uint32_t> rows_;          // full rows of encoded successors, 256 per row
  std::vector<uint32_t> row_node_;      // state of each row
  std::vector<uint32_t> dict_;          // per state: nearest proper suffix state that ends patterns
  std::vector<uint32_t> depth_;         // per state: length of the bytes it stands for
  std::vector<uint32_t> ids_begin_;     // per state + 1: its pattern ids are ids_[begin[s], begin[s+1])
  std::vector<uint32_t> ids_;
  size_t pattern_count_ = 0;
};

template <class F>
void Prefilter::report(uint32_t encoded, size_t end, F& on_hit) const {
  uint32_t t = node_of(encoded);
  if (ids_begin_[t + 1] == ids_begin_[t]) t = dict_[t];
  do {
    const size_t start = end - depth_[t];
    for (uint32_t k = ids_begin_[t]; k < ids_begin_[t + 1]; ++k) on_hit(PrefilterHit{start, end, ids_[k]});
    t = dict_[t];
  } while (t != kNone);
}

template <class F>
void Prefilter::for_each_hit(std::string_view text, F&& on_hit) const {
  if (nodes_.empty()) return;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const uint32_t* rows = rows_.data();
  uint32_t state = nodes_[0].encoded;
  for (size_t i = 0; i < n; ++i) {
    if (state & kSparse) [[unlikely]]
      state = next_sparse(state & kIndex, p[i]);
    else
      state = rows[(state & kIndex) + p[i]];
    if (state & kHit) [[unlikely]]
      report(state, i + 1, on_hit);
  }
}

}  // namespace quorlith::ndb
