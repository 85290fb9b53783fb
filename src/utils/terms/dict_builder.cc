/*
 * Builds a compact automaton mapping byte strings to integers, and looks keys up in the finished
 * bytes. DictBuilder::finish walks the sorted keys, keeps the latest key's nodes open on a stack
 * and hands a node to Writer once no later key can change it. Writer appends it after its
 * children, or reuses an identical node found through Registry. FstMap::get follows one transition
 * per key byte through Reader and adds up the outputs. A node's address is that of its last byte
 * and it is read backwards, so write() and Reader must agree on the layout.
 */
#include "utils/terms/dict_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "utils/crc32c.h"

namespace korvel::utils::terms {

// Codes 1 to 63 fill the low six bits of a state byte, and 0 means the input is stored in a byte
// of its own. The exact size also keeps kCommonInputs[code - 1] in range for every non-zero code
// in follow().
static_assert(kCommonInputs.size() == 63);

namespace {

constexpr std::array<uint8_t, 256> make_codes() {
  std::array<uint8_t, 256> c{};
  for (size_t i = 0; i < kCommonInputs.size(); ++i) c[static_cast<uint8_t>(kCommonInputs[i])] = static_cast<uint8_t>(i + 1);
  return c;
}
constexpr std::array<uint8_t, 256> kCodes = make_codes();

// Bytes needed for v, from 1 to 8: 0 and 255 take one, 256 takes two. The n < 8 test also prevents
// a shift by 64 bits.
uint8_t pack_size(uint64_t v) {
  uint8_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

// Little-endian; an n of 0 writes nothing, which is how nodes without outputs leave them out.
void pack(std::vector<uint8_t>& out, uint64_t v, uint8_t n) {
  for (uint8_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) { pack(out, v, 8); }

struct Trans {
  uint8_t in = 0;
  uint64_t out = 0;
  // Stays 0 until freeze_to compiles the target. In a compiled node, 0 stands for the final node
  // with no transitions and no output.
  uint64_t addr = 0;
  bool operator==(const Trans&) const = default;
};

struct Node {
  bool final = false;
  uint64_t final_out = 0;
  std::vector<Trans> trans;
  bool operator==(const Node&) const = default;
};

// Recently compiled nodes: 10,000 cells of the 2 most recently used nodes each.
class Registry {
 public:
  Registry() : cells_(kCells) {}
  // The address of an identical node, or none (and the cell slot to fill).
  std::optional<uint64_t> find(const Node& n, size_t& cell) {
    cell = hash(n) % kCells;
    auto& c = cells_[cell];
    for (size_t i = 0; i < c.size(); ++i) {
      // Nodes are compared in full, so a hash collision can only cost a reuse, never merge
      // different nodes.
      if (c[i].first == n) {
        uint64_t a = c[i].second;
        if (i == 1) std::swap(c[0], c[1]);
        return a;
      }
    }
    return std::nullopt;
  }
  void add(size_t cell, const Node& n, uint64_t addr) {
    auto& c = cells_[cell];
    c.insert(c.begin(), {n, addr});
    if (c.size() > 2) c.pop_back();
  }

 private:
  static constexpr size_t kCells = 10000;
  static size_t hash(const Node& n) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    mix(n.final);
    mix(n.final_out);
    for (const auto& t : n.trans) {
      mix(t.in);
      mix(t.out);
      mix(t.addr);
    }
    return static_cast<size_t>(h);
  }
  std::vector<std::vector<std::pair<Node, uint64_t>>> cells_;
};

class Writer {
 public:
  Writer() {
    // The header takes 16 bytes, so no written node can have address 0.
    put_u64(d_, 3);
    put_u64(d_, 0);
  }

  uint64_t compile(const Node& n, bool force = false) {
    // Final leaves without output share address 0 and take no bytes. The root is forced out
    // because open() reads root 0 as an empty dictionary, and with the sole key "" and value 0 the
    // root is such a leaf.
    if (!force && n.final && n.trans.empty() && n.final_out == 0) return 0;
    size_t cell = 0;
    if (auto a = reg_.find(n, cell)) return *a;
    uint64_t addr = write(n);
    reg_.add(cell, n, addr);
    return addr;
  }

  std::vector<uint8_t> finish(uint64_t n_keys, uint64_t root) && {
    put_u64(d_, n_keys);
    put_u64(d_, root);
    // Covers header, nodes and footer, so it is computed before its own four bytes are appended.
    uint32_t crc = utils::checksum::crc32c(d_);
    uint32_t masked = ((crc >> 15) | (crc << 17)) + 0xA282EAD8u;
    pack(d_, masked, 4);
    return std::move(d_);
  }

 private:
  uint64_t write(const Node& n) {
    const uint64_t start = d_.size();
    // Targets are stored as the distance back from this node's first byte. A written target lies
    // earlier, so its distance is above 0, which leaves 0 free for address 0.
    auto delta_of = [&](uint64_t addr) { return addr == 0 ? 0 : start - addr; };
    if (!n.final && n.trans.size() == 1) {
      const Trans& t = n.trans[0];
      uint8_t code = kCodes[t.in];
      // A target that ends right before this node needs no stored address, so the node shrinks to
      // one or two bytes.
      if (t.out == 0 && t.addr != 0 && t.addr == start - 1) {
        if (!code) d_.push_back(t.in);
        d_.push_back(static_cast<uint8_t>(0xC0 | code));
        return d_.size() - 1;
      }
      uint8_t osize = t.out == 0 ? 0 : pack_size(t.out);
      uint64_t delta = delta_of(t.addr);
      uint8_t tsize = pack_size(delta);
      pack(d_, t.out, osize);
      pack(d_, delta, tsize);
      // Sizes follow the fields they measure because reading runs backwards. A delta of 300 with
      // output 5 gives tsize 2, osize 1 and the byte 0x21.
      d_.push_back(static_cast<uint8_t>(tsize << 4 | osize));
      if (!code) d_.push_back(t.in);
      d_.push_back(static_cast<uint8_t>(0x80 | code));
      return d_.size() - 1;
    }
    const size_t cnt = n.trans.size();
    bool any_out = n.final && n.final_out != 0;
    // One width serves all outputs of the node, so a slot is found by multiplication; if all are 0
    // the width becomes 0.
    uint8_t osize = n.final ? pack_size(n.final_out) : 1;
    uint8_t tsize = 0;
    for (const auto& t : n.trans) {
      any_out = any_out || t.out != 0;
      osize = std::max(osize, pack_size(t.out));
      tsize = std::max(tsize, pack_size(delta_of(t.addr)));
    }
    if (!any_out) osize = 0;
    if (n.final) pack(d_, n.final_out, osize);
    for (size_t k = cnt; k-- > 0;) pack(d_, n.trans[k].out, osize);
    for (size_t k = cnt; k-- > 0;) pack(d_, delta_of(n.trans[k].addr), tsize);
    for (size_t k = cnt; k-- > 0;) d_.push_back(n.trans[k].in);
    if (cnt > 32) {
      std::array<uint8_t, 256> index;
      index.fill(255);
      // Holds ascending positions, with 255 for an absent input. At 256 transitions 255 is a real
      // position, which follow() recognises by comparing it with the count.
      for (size_t j = 0; j < cnt; ++j) index[n.trans[j].in] = static_cast<uint8_t>(j);
      d_.insert(d_.end(), index.begin(), index.end());
    }
    d_.push_back(static_cast<uint8_t>(tsize << 4 | osize));
    bool in_state = cnt >= 1 && cnt <= 63;
    // A count of 1 fits in the state byte, so 1 is free here to mean 256, which a byte cannot
    // hold.
    if (!in_state) d_.push_back(static_cast<uint8_t>(cnt == 256 ? 1 : cnt));
    d_.push_back(static_cast<uint8_t>((n.final ? 0x40 : 0) | (in_state ? cnt : 0)));
    return d_.size() - 1;
  }

  std::vector<uint8_t> d_;
  Registry reg_;
};

}  // namespace

// Relies on the map's byte order: inputs are added to a node in ascending order, and nodes past
// the prefix shared with the previous key are complete. stack[i] is the node reached after i bytes
// of the latest key.
std::vector<uint8_t> DictBuilder::finish(const std::map<std::string, uint64_t>& entries) {
  Writer w;
  std::vector<Node> stack(1);
  std::string_view last;
  uint64_t count = 0;
  auto freeze_to = [&](size_t depth) {
    while (stack.size() > depth + 1) {
      Node n = std::move(stack.back());
      stack.pop_back();
      // Deepest first, since a parent can be written only once its child's address is known.
      stack.back().trans.back().addr = w.compile(n);
    }
  };
  for (const auto& [key, v] : entries) {
    uint64_t value = v;
    size_t p = 0;
    if (count > 0) {
      size_t lim = std::min(key.size(), last.size());
      while (p < lim && key[p] == last[p]) ++p;
    }
    freeze_to(p);
    // A shared transition keeps the smaller output and pushes the excess down to its target. With
    // "ab" = 5 then "ac" = 3, the transition on a drops from 5 to 3, b gets 2 and c gets 0, so the
    // sums are still 5 and 3.
    for (size_t i = 0; i < p; ++i) {
      Trans& t = stack[i].trans.back();
      uint64_t keep = std::min(t.out, value);
      uint64_t add = t.out - keep;
      t.out = keep;
      if (add > 0) {
        Node& next = stack[i + 1];
        if (next.final) next.final_out += add;
        for (auto& tr : next.trans) tr.out += add;
      }
      value -= keep;
    }
    // With sorted, unique keys this holds for the empty key alone, which comes first and puts its
    // value on the root.
    if (p == key.size()) {
      stack[p].final = true;
      stack[p].final_out = value;
    } else {
      for (size_t i = p; i < key.size(); ++i) {
        // The whole remaining value goes on the first new transition, leaving the rest of the key
        // without output so that its ending can match nodes already written.
        stack[i].trans.push_back(Trans{static_cast<uint8_t>(key[i]), i == p ? value : 0, 0});
        stack.emplace_back();
      }
      stack.back().final = true;
    }
    last = key;
    ++count;
  }
  freeze_to(0);
  uint64_t root = count == 0 ? 0 : w.compile(stack[0], /*force=*/true);
  return std::move(w).finish(count, root);
}

namespace {

// Bounds-checked reads over the dictionary bytes.
struct Reader {
  std::span<const uint8_t> b;
  uint64_t version;

  // Positions are signed, so stepping back past the start gives a negative number that is refused
  // here instead of wrapping.
  std::optional<uint8_t> at(int64_t pos) const {
    if (pos < 0 || static_cast<uint64_t>(pos) >= b.size()) return std::nullopt;
    return b[static_cast<size_t>(pos)];
  }
  std::optional<uint64_t> unpack(int64_t pos, uint8_t n) const {
    if (n > 8 || pos < 0 || static_cast<uint64_t>(pos) + n > b.size()) return std::nullopt;
    uint64_t v = 0;
    for (uint8_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(b[static_cast<size_t>(pos) + i]) << (8 * i);
    return v;
  }

  struct Step {
    uint64_t out;
    uint64_t target;
  };
  // An empty step means an intact node without that transition; for damage follow() returns no
  // Found at all.
  struct Found {
    std::optional<Step> step;  // the transition on the input, if any
  };

  // Follows the transition on `in` from the node at `addr`; none on damage.
  std::optional<Found> follow(uint64_t addr, uint8_t in) const {
    auto state = at(static_cast<int64_t>(addr));
    if (!state) return std::nullopt;
    int64_t p = static_cast<int64_t>(addr);
    uint8_t s = *state;
    if (s & 0x80) {
      uint8_t code = s & 0x3F;
      uint8_t input;
      if (code) {
        input = static_cast<uint8_t>(kCommonInputs[code - 1]);
      } else {
        auto ib = at(--p);
        if (!ib) return std::nullopt;
        input = *ib;
      }
      if (s & 0x40) {  // one transition to the node just before
        int64_t target = p - 1;
        if (target <= 0) return std::nullopt;
        return Found{input == in ? std::optional<Step>(Step{0, static_cast<uint64_t>(target)}) : std::nullopt};
      }
      auto sizes = at(--p);
      if (!sizes) return std::nullopt;
      uint8_t tsize = *sizes >> 4, osize = *sizes & 15;
      p -= tsize;
      auto delta = unpack(p, tsize);
      if (!delta) return std::nullopt;
      p -= osize;
      uint64_t out = 0;
      if (osize) {
        auto o = unpack(p, osize);
        if (!o) return std::nullopt;
        out = *o;
      }
      if (input != in) return Found{};
      // A distance beyond the node's start is damage, and the subtraction below would wrap.
      if (*delta > static_cast<uint64_t>(p)) return std::nullopt;
      return Found{Step{out, *delta == 0 ? 0 : static_cast<uint64_t>(p) - *delta}};
    }
    auto layout = any_layout(addr);
    if (!layout) return std::nullopt;
    const auto& L = *layout;
    std::optional<size_t> k;  // descending slot of the transition
    if (L.index >= 0) {
      auto j = at(L.index + in);
      if (!j) return std::nullopt;
      // The index counts in ascending order but the columns are stored descending: among 40
      // transitions, position 0 is slot 39.
      if (*j < L.n) k = L.n - 1 - *j;
    } else {
      for (size_t i = 0; i < L.n; ++i) {
        auto ib = at(L.inputs + static_cast<int64_t>(i));
        if (!ib) return std::nullopt;
        if (*ib == in) {
          k = i;
          break;
        }
      }
    }
    if (!k) return Found{};
    auto ib = at(L.inputs + static_cast<int64_t>(*k));
    if (!ib || *ib != in) return L.index >= 0 ? std::optional<Found>(Found{}) : std::nullopt;
    auto delta = unpack(L.deltas + static_cast<int64_t>(*k) * L.tsize, L.tsize);
    if (!delta) return std::nullopt;
    uint64_t out = 0;
    if (L.osize) {
      auto o = unpack(L.outs + static_cast<int64_t>(*k) * L.osize, L.osize);
      if (!o) return std::nullopt;
      out = *o;
    }
    if (*delta > static_cast<uint64_t>(L.start)) return std::nullopt;
    return Found{Step{out, *delta == 0 ? 0 : static_cast<uint64_t>(L.start) - *delta}};
  }

  // The final output of the node at `addr`, none when it is not final (or damaged).
  std::optional<uint64_t> final_output(uint64_t addr) const {
    if (addr == 0) return 0;
    auto state = at(static_cast<int64_t>(addr));
    // write() uses the 0x80 forms for non-final nodes only, so they have no final output.
    if (!state || (*state & 0x80) || !(*state & 0x40)) return std::nullopt;
    auto L = any_layout(addr);
    if (!L) return std::nullopt;
    if (L->osize == 0) return 0;
    return unpack(L->final_pos, L->osize);
  }

  struct Layout {
    size_t n = 0;
    uint8_t tsize = 0, osize = 0;
    int64_t index = -1, inputs = 0, deltas = 0, outs = 0, final_pos = 0, start = 0;
  };
  // Walks back from the state byte in the reverse of write()'s order. A non-final node with 3
  // transitions, tsize 2 and osize 1 takes 3 + 6 + 3 bytes plus sizes and state, so start is addr
  // - 13.
  std::optional<Layout> any_layout(uint64_t addr) const {
    auto state = at(static_cast<int64_t>(addr));
    if (!state) return std::nullopt;
    Layout L;
    int64_t p = static_cast<int64_t>(addr);
    bool final = *state & 0x40;
    L.n = *state & 0x3F;
    if (L.n == 0) {
      auto c = at(--p);
      if (!c) return std::nullopt;
      L.n = *c == 1 ? 256 : *c;
    }
    auto sizes = at(--p);
    if (!sizes) return std::nullopt;
    L.tsize = *sizes >> 4;
    L.osize = *sizes & 15;
    if (L.tsize > 8 || L.osize > 8) return std::nullopt;
    // Version 1 nodes are read without an index, and follow() scans their inputs instead.
    if (L.n > 32 && version >= 2) {
      p -= 256;
      L.index = p;
    }
    p -= static_cast<int64_t>(L.n);
    L.inputs = p;
    p -= static_cast<int64_t>(L.n) * L.tsize;
    L.deltas = p;
    p -= static_cast<int64_t>(L.n) * L.osize;
    L.outs = p;
    if (final) p -= L.osize;
    L.final_pos = p;
    L.start = p;
    if (p < 0) return std::nullopt;
    return L;
  }
};

uint64_t u64_at(std::span<const uint8_t> b, size_t pos) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[pos + i]) << (8 * i);
  return v;
}

}  // namespace

Result<FstMap, std::string> FstMap::open(std::span<const uint8_t> bytes) {
  // 16 bytes of header, 8 each for key count and root, and 4 of checksum make 36, the exact size
  // of an empty version 3 dictionary.
  if (bytes.size() < 36) return unexpected(fmt::format("dictionary too short ({} bytes)", bytes.size()));
  FstMap m;
  m.bytes_ = bytes;
  m.version_ = u64_at(bytes, 0);
  if (m.version_ < 1 || m.version_ > 3) return unexpected(fmt::format("unsupported dictionary version {}", m.version_));
  size_t footer = m.version_ == 3 ? bytes.size() - 20 : bytes.size() - 16;
  m.n_keys_ = u64_at(bytes, footer);
  m.root_ = u64_at(bytes, footer + 8);
  if (m.root_ == 0) {
    if (m.version_ == 3 && bytes.size() == 36) {
      m.empty_ = true;
      return m;
    }
    return unexpected(std::string("root address is zero"));
  }
  if (m.root_ >= footer) return unexpected(fmt::format("root address {} out of range", m.root_));
  return m;
}

std::optional<uint64_t> FstMap::get(std::span<const uint8_t> key) const {
  if (empty_) return std::nullopt;
  Reader r{bytes_, version_};
  uint64_t addr = root_, out = 0;
  for (uint8_t b : key) {
    // Address 0 has no transitions, so a key that goes on past it is not present.
    if (addr == 0) return std::nullopt;
    auto f = r.follow(addr, b);
    if (!f || !f->step) return std::nullopt;
    out += f->step->out;
    addr = f->step->target;
  }
  auto fin = r.final_output(addr);
  if (!fin) return std::nullopt;
  return out + *fin;
}

}  // namespace korvel::utils::terms
