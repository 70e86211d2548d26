#include "quorlith/ndb_prefilter.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace quorlith::ndb {
namespace {

// A state this shallow or with this many children gets a full row: the shallow states are where a
// scan spends its time, and a row costs 1 KiB.
constexpr uint32_t kDenseDepth = 1;
constexpr uint32_t kDenseChildren = 64;

template <class T>
uint64_t vector_bytes(const std::vector<T>& v) {
  return static_cast<uint64_t>(v.capacity()) * sizeof(T);
}

// The trie of the patterns in depth-first order, before it is renumbered.
struct Trie {
  std::vector<uint32_t> parent;
  std::vector<uint8_t> via;
  std::vector<uint32_t> depth;
  std::vector<uint32_t> terminal;  // the state of each pattern, by pattern id
};

Trie make_trie(std::span<const std::string> patterns) {
  // Sorted patterns make the trie depth first: equal patterns meet in one state, and every state's
  // children are created in ascending byte order.
  std::vector<uint32_t> order(patterns.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return patterns[a] < patterns[b]; });

  Trie t{{0xFFFFFFFFu}, {0}, {0}, std::vector<uint32_t>(patterns.size())};
  std::vector<uint32_t> path{0};  // states of the previous pattern by depth
  std::string_view prev;
  for (uint32_t id : order) {
    std::string_view p = patterns[id];
    if (p.empty()) throw std::invalid_argument("prefilter pattern is empty");
    size_t common = std::mismatch(p.begin(), p.end(), prev.begin(), prev.end()).first - p.begin();
    path.resize(common + 1);
    for (size_t d = common; d < p.size(); ++d) {
      auto s = static_cast<uint32_t>(t.parent.size());
      t.parent.push_back(path[d]);
      t.via.push_back(static_cast<uint8_t>(p[d]));
      t.depth.push_back(static_cast<uint32_t>(d + 1));
      path.push_back(s);
    }
    t.terminal[id] = path[p.size()];
    prev = p;
  }
  return t;
}

}  // namespace

Prefilter Prefilter::build(std::span<const std::string> patterns) {
  Prefilter pf;
  pf.pattern_count_ = patterns.size();
  Trie trie = make_trie(patterns);
  const size_t count = trie.parent.size();
  if (count > kIndex) throw std::length_error("prefilter too large");

  // Children of each trie state, in byte order.
  std::vector<uint32_t> child_begin(count + 1, 0);
  for (size_t s = 1; s < count; ++s) ++child_begin[trie.parent[s] + 1];
  std::partial_sum(child_begin.begin(), child_begin.end(), child_begin.begin());
  std::vector<uint32_t> children(count > 0 ? count - 1 : 0);
  {
    std::vector<uint32_t> fill(child_begin.begin(), child_begin.end() - 1);
    for (size_t s = 1; s < count; ++s) children[fill[trie.parent[s]]++] = static_cast<uint32_t>(s);
  }

  // Breadth-first numbering: `order` lists the trie states by their new number. The children of
  // one state are queued together, so they get consecutive numbers.
  std::vector<uint32_t> order{0}, renumber(count);
  order.reserve(count);
  for (size_t head = 0; head < order.size(); ++head) {
    const uint32_t u = order[head];
    renumber[u] = static_cast<uint32_t>(head);
    for (uint32_t k = child_begin[u]; k < child_begin[u + 1]; ++k) order.push_back(children[k]);
  }

  pf.nodes_.assign(count, Node{});
  pf.depth_.resize(count);
  for (uint32_t v = 0; v < count; ++v) {
    const uint32_t u = order[v];
    Node& n = pf.nodes_[v];
    n.child_count = static_cast<uint16_t>(child_begin[u + 1] - child_begin[u]);
    n.first_child = n.child_count ? renumber[children[child_begin[u]]] : 0;
    n.via = trie.via[u];
    pf.depth_[v] = trie.depth[u];
  }
  children = {};
  child_begin = {};

  // Pattern ids per state, ascending within a state.
  pf.ids_begin_.assign(count + 1, 0);
  for (uint32_t s : trie.terminal) ++pf.ids_begin_[renumber[s] + 1];
  std::partial_sum(pf.ids_begin_.begin(), pf.ids_begin_.end(), pf.ids_begin_.begin());
  pf.ids_.resize(patterns.size());
  {
    std::vector<uint32_t> fill(pf.ids_begin_.begin(), pf.ids_begin_.end() - 1);
    for (uint32_t id = 0; id < trie.terminal.size(); ++id) pf.ids_[fill[renumber[trie.terminal[id]]]++] = id;
  }
  trie = {};
  order = {};
  renumber = {};

  // Which states get a full row; the others are encoded as sparse.
  for (uint32_t v = 0; v < count; ++v) {
    Node& n = pf.nodes_[v];
    if (pf.depth_[v] <= kDenseDepth || n.child_count >= kDenseChildren) {
      n.encoded = static_cast<uint32_t>(pf.row_node_.size()) << 8;
      pf.row_node_.push_back(v);
    } else {
      n.encoded = kSparse | v;
    }
  }
  if ((pf.row_node_.size() << 8) > kIndex) throw std::length_error("prefilter too large");

  // Failure links, in numbering order (breadth first): a state's link is shallower than the state,
  // so it is complete when the state's children need it.
  std::vector<uint32_t> fail(count, 0);
  auto goto_fail = [&](uint32_t s, uint8_t byte) {
    for (;;) {
      if (const Node* c = pf.child(pf.nodes_[s], byte)) return static_cast<uint32_t>(c - pf.nodes_.data());
      if (s == 0) return 0u;
      s = fail[s];
    }
  };
  pf.dict_.assign(count, kNone);
  std::vector<uint32_t> out(count, kNone);  // the state itself when it ends patterns, else dict
  for (uint32_t u = 0; u < count; ++u) {
    Node& n = pf.nodes_[u];
    if (u != 0) pf.dict_[u] = out[fail[u]];
    out[u] = pf.ids_begin_[u + 1] > pf.ids_begin_[u] ? u : pf.dict_[u];
    if (out[u] != kNone) n.encoded |= kHit;
    for (uint32_t c = n.first_child; c < n.first_child + n.child_count; ++c)
      fail[c] = u == 0 ? 0 : goto_fail(fail[u], pf.nodes_[c].via);
  }
  for (uint32_t u = 0; u < count; ++u) pf.nodes_[u].fail = pf.nodes_[fail[u]].encoded;

  // Rows last: they hold encoded successors, hit flags included.
  pf.rows_.assign(pf.row_node_.size() << 8, 0);
  for (uint32_t row = 0; row < pf.row_node_.size(); ++row)
    for (uint32_t b = 0; b < 256; ++b)
      pf.rows_[(row << 8) + b] = pf.nodes_[goto_fail(pf.row_node_[row], static_cast<uint8_t>(b))].encoded;
  return pf;
}

std::vector<PrefilterHit> Prefilter::find_all(std::string_view text) const {
  std::vector<PrefilterHit> hits;
  for_each_hit(text, [&](const PrefilterHit& h) { hits.push_back(h); });
  return hits;
}

uint64_t Prefilter::heap_bytes() const {
  return vector_bytes(nodes_) + vector_bytes(rows_) + vector_bytes(row_node_) + vector_bytes(dict_) +
         vector_bytes(depth_) + vector_bytes(ids_begin_) + vector_bytes(ids_);
}

}  // namespace quorlith::ndb
