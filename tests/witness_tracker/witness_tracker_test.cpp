// A pool's tree with its witnesses held together (WitnessedTree) against the
// reference: a CommitmentTree appended together with a list of
// IncrementalWitnesses. Every tree and witness the tracker writes must equal
// the reference's bytes, through checkpoints (write out, read back) and
// rewinds to earlier written states.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sapling/merkle.hpp"
#include "util/hex.hpp"

namespace {

using sapling::Node;
using sapling::Pool;
using sapling::WitnessId;
using Bytes = std::vector<uint8_t>;

// A canonical node of either field: the top byte stays 0.
Node random_leaf(std::mt19937_64& rng) {
  Node n{};
  for (size_t i = 0; i < 31; ++i) n[i] = static_cast<uint8_t>(rng());
  return n;
}

// What a checkpoint writes: the tree and one optional witness per slot.
struct Written {
  Bytes tree;
  std::vector<std::optional<Bytes>> witnesses;
};

// The tracker and the reference driven side by side; slot i of both lists
// belongs to the same note.
template <Pool P>
struct Pair {
  using Tree = sapling::CommitmentTree<P>;
  using Witness = sapling::IncrementalWitness<P>;

  Tree ref_tree;
  std::vector<std::optional<Witness>> ref;
  sapling::WitnessedTree<P> trk;
  std::vector<std::optional<WitnessId>> ids;

  Pair() = default;
  explicit Pair(const Tree& t) : ref_tree(t.clone()), trk(t) {}

  void append(const Node& cm) {
    std::vector<Witness*> live;
    for (auto& w : ref)
      if (w) live.push_back(&*w);
    auto want = ref_tree.append(cm, live);
    auto got = trk.append(cm);
    ASSERT_TRUE(want && got);
    ASSERT_EQ(*got, *want);
  }

  void start_witness() {
    auto w = Witness::of_last_leaf(ref_tree);
    auto id = trk.witness_last_leaf();
    ASSERT_EQ(w.has_value(), id.has_value());
    if (!w) return;
    ref.emplace_back(std::move(*w));
    ids.push_back(id);
  }

  // A stored witness taken in by both sides, as the scan reads one.
  void take_in(const Bytes& bytes) {
    auto w = Witness::from_bytes(bytes);
    auto id = trk.track(bytes);
    ASSERT_EQ(w.has_value(), id.has_value());
    if (!w) return;
    ref.emplace_back(std::move(*w));
    ids.push_back(id);
  }

  void forget(size_t slot) {
    if (!ref[slot]) return;
    ref[slot].reset();
    ASSERT_TRUE(trk.forget(*ids[slot]));
    ids[slot].reset();
  }

  Written write() const {
    Written w;
    w.tree = trk.to_bytes();
    for (const auto& id : ids) w.witnesses.push_back(id ? trk.witness_bytes(*id) : std::nullopt);
    return w;
  }

  // Every byte the tracker writes equals the reference's.
  void check(const std::string& where, bool roots = false) const {
    ASSERT_EQ(util::to_hex(trk.to_bytes()), util::to_hex(ref_tree.to_bytes())) << where;
    ASSERT_EQ(trk.size(), ref_tree.size()) << where;
    for (size_t i = 0; i < ref.size(); ++i) {
      ASSERT_EQ(ids[i].has_value(), ref[i].has_value());
      if (!ref[i]) continue;
      auto bytes = trk.witness_bytes(*ids[i]);
      ASSERT_TRUE(bytes) << where << " slot " << i;
      ASSERT_EQ(util::to_hex(*bytes), util::to_hex(ref[i]->to_bytes())) << where << " slot " << i;
    }
    if (!roots) return;
    ASSERT_EQ(trk.root(), ref_tree.root()) << where;
    for (size_t i = 0; i < ref.size(); ++i) {
      if (!ref[i]) continue;
      ASSERT_EQ(trk.witness_root(*ids[i]), ref[i]->root()) << where << " slot " << i;
      // The path of the written witness is the reference's path.
      auto back = Witness::from_bytes(*trk.witness_bytes(*ids[i]));
      ASSERT_TRUE(back);
      ASSERT_EQ(back->path()->first, ref[i]->path()->first) << where << " slot " << i;
      ASSERT_EQ(back->path()->second, ref[i]->path()->second) << where << " slot " << i;
    }
  }

  // A new scan call: both sides start again from written state, the
  // reference reading its witnesses from the bytes as the scan does.
  static Pair restore(const Written& w) {
    auto tree = Tree::from_bytes(w.tree);
    EXPECT_TRUE(tree);
    Pair p(*tree);
    for (const auto& b : w.witnesses) {
      if (b) {
        p.take_in(*b);
      } else {
        p.ref.emplace_back();
        p.ids.emplace_back();
      }
    }
    return p;
  }

  uint64_t legacy() const { return trk.counts().second; }
};

template <Pool P>
sapling::CommitmentTree<P> tree_of_size(uint64_t n, std::mt19937_64& rng) {
  sapling::CommitmentTree<P> t;
  for (uint64_t i = 0; i < n; ++i) EXPECT_TRUE(t.append(random_leaf(rng)));
  return t;
}

// A witness started at every leaf, from trees of sizes around subtree
// boundaries, checked after every append: witnesses start on first and last
// leaves of subtrees of every size up to 64 and are written exactly when the
// subtrees they wait for complete, with cursors of every length. Each step
// also goes through a write-out and read-back, after which every witness must
// still share the tree's appends.
template <Pool P>
void every_leaf_from(uint64_t start, uint64_t end) {
  std::mt19937_64 rng(start * 7919 + static_cast<uint64_t>(P));
  Pair<P> p(tree_of_size<P>(start, rng));
  p.start_witness();
  for (uint64_t n = start; n < end; ++n) {
    p.append(random_leaf(rng));
    p.start_witness();
    const std::string where = "start " + std::to_string(start) + " size " + std::to_string(n + 1);
    p.check(where);
    p = Pair<P>::restore(p.write());
    ASSERT_EQ(p.legacy(), 0u) << where;
    p.check(where + " read back");
  }
  p.check("end", true);
}

TEST(WitnessedTree, EveryLeafAtSubtreeBoundariesSapling) {
  for (uint64_t start : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33}) every_leaf_from<Pool::Sapling>(start, 70);
}

TEST(WitnessedTree, EveryLeafAtSubtreeBoundariesOrchard) {
  for (uint64_t start : {0, 1, 2, 7, 8, 9, 16, 17}) every_leaf_from<Pool::Orchard>(start, 40);
}

// Random appends, new witnesses, spends, checkpoints, rewinds to earlier
// written states and stale stored witnesses taken in; both sides equal at
// every step.
template <Pool P>
void random_run(uint64_t seed, uint64_t start, int steps) {
  std::mt19937_64 rng(seed);
  Pair<P> p(tree_of_size<P>(start, rng));
  std::vector<Written> saved;
  uint64_t stale_taken = 0;
  for (int step = 0; step < steps; ++step) {
    const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
    const auto r = rng() % 100;
    if (r < 70) {
      // Runs of appends, so that subtrees of several levels complete.
      const auto n = 1 + rng() % 9;
      for (uint64_t i = 0; i < n; ++i) p.append(random_leaf(rng));
    } else if (r < 82) {
      p.start_witness();
    } else if (r < 86) {
      if (!p.ref.empty()) p.forget(rng() % p.ref.size());
    } else if (r < 92) {
      // A checkpoint: everything written, and the next call goes on from it.
      saved.push_back(p.write());
      const auto legacy_before = p.legacy();
      p = Pair<P>::restore(saved.back());
      ASSERT_LE(p.legacy(), legacy_before) << where;
      p.check(where + " read back", step % 4 == 0);
    } else if (r < 96) {
      // A rewind to an earlier written state.
      if (!saved.empty()) p = Pair<P>::restore(saved[rng() % saved.size()]);
    }
    if (r >= 96 || step % 10 == 9) {
      // A stored witness of an earlier state, behind the tree.
      std::optional<Bytes> stale;
      const size_t from = saved.empty() ? 0 : rng() % saved.size();
      for (size_t k = 0; k < saved.size() && !stale; ++k)
        for (const auto& b : saved[(from + k) % saved.size()].witnesses)
          if (b && Pair<P>::Witness::from_bytes(*b)) {
            stale = *b;
            break;
          }
      if (stale) {
        p.take_in(*stale);
        ++stale_taken;
      }
    }
    p.check(where);
  }
  p.check("end", true);
  EXPECT_GT(stale_taken, 0u) << "seed " << seed << " saved " << saved.size() << " slots " << p.ref.size();
}

TEST(WitnessedTree, RandomRunsSapling) {
  const uint64_t starts[] = {0, 1, 2, 63, 64, 65, 1023};
  for (uint64_t i = 0; i < std::size(starts); ++i) random_run<Pool::Sapling>(1000 + i, starts[i], 160);
}

TEST(WitnessedTree, RandomRunsOrchard) {
  const uint64_t starts[] = {0, 31, 32, 33};
  for (uint64_t i = 0; i < std::size(starts); ++i) random_run<Pool::Orchard>(2000 + i, starts[i], 90);
}

// A stale witness read from bytes is appended on its own; one whose tip
// reaches the tree's size again after a rewind would not fit the shared form
// either unless it is in step byte for byte.
TEST(WitnessedTree, StaleWitnessIsKeptApartAndEvolvesAsTheLibrarys) {
  std::mt19937_64 rng(7);
  Pair<Pool::Sapling> p(tree_of_size<Pool::Sapling>(5, rng));
  p.start_witness();
  const auto early = *p.trk.witness_bytes(*p.ids[0]);
  for (int i = 0; i < 6; ++i) p.append(random_leaf(rng));
  p.take_in(early);
  EXPECT_EQ(p.trk.counts(), (std::pair<uint64_t, uint64_t>{1, 1}));
  for (int i = 0; i < 20; ++i) {
    p.append(random_leaf(rng));
    p.check("step " + std::to_string(i));
  }
  p.check("end", true);
}

// The bytes of a witness whose tree holds 2^32 leaves: it cannot take another
// commitment although the tracker's tree can.
Bytes full_witness_bytes() {
  Bytes b;
  auto node = [&b](uint8_t v) {
    b.push_back(1);
    for (int i = 0; i < 32; ++i) b.push_back(i == 0 ? v : 0);
  };
  node(1);
  node(2);
  b.push_back(31);
  for (uint8_t i = 0; i < 31; ++i) node(static_cast<uint8_t>(3 + i));
  b.push_back(0);  // no filled nodes
  b.push_back(0);  // no cursor
  return b;
}

// A full witness stops the append at its place in the list: witnesses before
// it took the commitment, those after it did not, on both sides.
TEST(WitnessedTree, FullWitnessStopsTheAppendAtItsPlace) {
  std::mt19937_64 rng(11);
  Pair<Pool::Sapling> p(tree_of_size<Pool::Sapling>(6, rng));
  p.start_witness();
  p.take_in(full_witness_bytes());
  ASSERT_EQ(p.ref.size(), 2u);
  p.start_witness();
  p.append(random_leaf(rng));  // outcome WitnessFull on both sides
  p.check("after full", true);
  p.append(random_leaf(rng));
  p.check("second append", true);
  // Once the full witness is spent, appends succeed again.
  p = Pair<Pool::Sapling>::restore(p.write());
  p.forget(1);
  p.append(random_leaf(rng));
  p.check("after forget", true);
}

TEST(WitnessedTree, RefusalsChangeNothing) {
  std::mt19937_64 rng(3);
  sapling::SaplingWitnessedTree empty;
  EXPECT_FALSE(empty.witness_last_leaf());
  EXPECT_EQ(empty.to_bytes(), (Bytes{0, 0, 0}));

  Pair<Pool::Sapling> p(tree_of_size<Pool::Sapling>(3, rng));
  p.start_witness();
  p.append(random_leaf(rng));
  const auto before = p.write();
  const auto counts = p.trk.counts();

  // A commitment that is not a field element.
  Node bad{};
  bad.fill(0xff);
  EXPECT_FALSE(p.trk.append(bad));
  // Unknown ids.
  EXPECT_FALSE(p.trk.forget(*p.ids[0] + 100));
  EXPECT_FALSE(p.trk.witness_bytes(*p.ids[0] + 100));
  EXPECT_FALSE(p.trk.witness_root(*p.ids[0] + 100));
  // Malformed witness bytes.
  const auto good = *before.witnesses[0];
  const Bytes truncated(good.begin(), good.end() - 1);
  Bytes bad_flag = good;
  bad_flag[0] = 2;
  for (const auto& b : {Bytes{}, Bytes{0, 0, 0, 0, 0}, truncated, bad_flag}) EXPECT_FALSE(p.trk.track(b));
  // A witness of the other pool.
  auto orchard_tree = tree_of_size<Pool::Orchard>(2, rng);
  auto orchard_witness = sapling::IncrementalWitness<Pool::Orchard>::of_last_leaf(orchard_tree);
  ShdTracker* raw = nullptr;
  {
    auto t = p.trk.to_bytes();
    auto tree = sapling::SaplingTree::from_bytes(t);
    ASSERT_EQ(shd_tracker_new(tree->raw(), &raw), SHD_OK);
  }
  uint64_t id = 0;
  EXPECT_NE(shd_tracker_track(raw, orchard_witness->raw(), &id), SHD_OK);
  shd_tracker_free(raw);

  EXPECT_EQ(p.trk.counts(), counts);
  EXPECT_EQ(p.write().tree, before.tree);
  EXPECT_EQ(p.write().witnesses, before.witnesses);
  p.check("after refusals", true);

  // A forgotten id is unknown from then on.
  EXPECT_TRUE(p.trk.forget(*p.ids[0]));
  EXPECT_FALSE(p.trk.forget(*p.ids[0]));
  EXPECT_FALSE(p.trk.witness_bytes(*p.ids[0]));
}

}  // namespace
