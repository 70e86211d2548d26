#include "quorlith/ndb_prefilter.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace quorlith::ndb {
namespace {

// A state this deep or with this many children gets a full row: the shallow states are where a
// scan spends its time, and a row costs 1 KiB.
constexpr uint32_t kDenseDepth = 1;
constexpr uint32_t kDenseChildren = 64;

template <class T>
uint64_t vector_bytes(const std::vector<T>& v) {
  return static_cast<uint64_t>(v.capacity()) * sizeof(T);
}

}  // namespace

Prefilter Prefilter::build(std::span<const std::string> patterns) {
  Prefilter pf;
  pf.pattern_count_ = patterns.size();

  // Sorted patterns make the trie in depth-first order: equal patterns meet in one state, and every
  // state's children are created in ascending byte order.
  std::vector<uint32_t> order(patterns.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return patterns[a] < patterns[b]; });

  std::vector<uint32_t> parent{kNone};
  std::vector<uint8_t> via{0};  // the byte on the edge from the parent
  pf.depth_.assign(1, 0);
  std::vector<uint32_t> terminal(patterns.size());  // state of each pattern, in sorted order
  std::vector<uint32_t> path{0};                    // states of the previous pattern by depth
  std::string_view prev;
  for (size_t k = 0; k < order.size(); ++k) {
    std::string_view p = patterns[order[k]];
    if (p.empty()) throw std::invalid_argument("prefilter pattern is empty");
    size_t common = std::mismatch(p.begin(), p.end(), prev.begin(), prev.end()).first - p.begin();
    path.resize(common + 1);
    for (size_t d = common; d < p.size(); ++d) {
      auto s = static_cast<uint32_t>(parent.size());
      parent.push_back(path[d]);
      via.push_back(static_cast<uint8_t>(p[d]));
      pf.depth_.push_back(static_cast<uint32_t>(d + 1));
      path.push_back(s);
    }
    terminal[k] = path[p.size()];
    prev = p;
  }
  const size_t count = parent.size();

  // Pattern ids per state, ascending within a state (stable sort above).
  pf.ids_begin_.assign(count + 1, 0);
  for (uint32_t s : terminal) ++pf.ids_begin_[s + 1];
  std::partial_sum(pf.ids_begin_.begin(), pf.ids_begin_.end(), pf.ids_begin_.begin());
  pf.ids_.resize(patterns.size());
  {
    std::vector<uint32_t> fill(pf.ids_begin_.begin(), pf.ids_begin_.end() - 1);
    for (size_t k = 0; k < order.size(); ++k) pf.ids_[fill[terminal[k]]++] = order[k];
  }

  // Sparse edges of every state, in creation (= byte) order.
  pf.nodes_.assign(count, Node{});
  for (size_t s = 1; s < count; ++s) ++pf.nodes_[parent[s]].edge_count;
  uint32_t at = 0;
  for (auto& n : pf.nodes_) {
    n.edges = at;
    at += n.edge_count;
  }
  pf.edge_bytes_.resize(at);
  pf.edge_targets_.resize(at);
  {
    std::vector<uint32_t> fill(count);
    for (size_t s = 0; s < count; ++s) fill[s] = pf.nodes_[s].edges;
    for (size_t s = 1; s < count; ++s) {
      uint32_t e = fill[parent[s]]++;
      pf.edge_bytes_[e] = via[s];
      pf.edge_targets_[e] = static_cast<uint32_t>(s);
    }
  }
  parent = {};
  via = {};

  // Breadth first: a state's failure link and everything shallower are complete before its row and
  // its children's links are worked out.
  pf.dict_.assign(count, kNone);
  std::vector<uint32_t> queue{0};
  queue.reserve(count);
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t u = queue[head];
    Node& nu = pf.nodes_[u];
    const bool ends_here = pf.ids_begin_[u + 1] > pf.ids_begin_[u];
    if (u != 0) pf.dict_[u] = pf.nodes_[nu.fail].out;
    nu.out = ends_here ? u : pf.dict_[u];

    const uint32_t first = nu.edges, n_edges = nu.edge_count;
    for (uint32_t e = first; e < first + n_edges; ++e) {
      uint32_t c = pf.edge_targets_[e];
      pf.nodes_[c].fail = u == 0 ? 0 : pf.next(pf.nodes_[u].fail, pf.edge_bytes_[e]);
      queue.push_back(c);
    }
    if (pf.depth_[u] <= kDenseDepth || n_edges >= kDenseChildren) {
      auto row_at = static_cast<uint32_t>(pf.rows_.size());
      pf.rows_.resize(pf.rows_.size() + 256);
      for (uint32_t b = 0; b < 256; ++b)
        pf.rows_[row_at + b] = u == 0 ? 0 : pf.next(pf.nodes_[u].fail, static_cast<uint8_t>(b));
      for (uint32_t e = first; e < first + n_edges; ++e) pf.rows_[row_at + pf.edge_bytes_[e]] = pf.edge_targets_[e];
      pf.nodes_[u].edges = row_at;
      pf.nodes_[u].edge_count = kDense;
    }
  }
  return pf;
}

std::vector<PrefilterHit> Prefilter::find_all(std::string_view text) const {
  std::vector<PrefilterHit> hits;
  for_each_hit(text, [&](const PrefilterHit& h) { hits.push_back(h); });
  return hits;
}

uint64_t Prefilter::heap_bytes() const {
  return vector_bytes(nodes_) + vector_bytes(rows_) + vector_bytes(edge_bytes_) + vector_bytes(edge_targets_) +
         vector_bytes(dict_) + vector_bytes(depth_) + vector_bytes(ids_begin_) + vector_bytes(ids_);
}

}  // namespace quorlith::ndb
