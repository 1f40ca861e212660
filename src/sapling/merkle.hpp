// Note commitment trees and incremental witnesses (depth 32) of both pools,
// held by the shielded bridge and owned here through move-only handles.
#pragma once

#include <shielded/tree.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace sapling {

enum class Pool : uint8_t { Sapling = SHD_POOL_SAPLING, Orchard = SHD_POOL_ORCHARD };

using Node = std::array<uint8_t, 32>;

template <Pool P>
class IncrementalWitness;

// What appending a commitment did.
enum class AppendOutcome : uint8_t { Ok, TreeFull, WitnessFull };

template <Pool P>
class CommitmentTree {
 public:
  // The empty tree.
  CommitmentTree();

  // Reads the legacy byte form strictly; none when the bytes are refused.
  static std::optional<CommitmentTree> from_bytes(std::span<const uint8_t> bytes);
  std::vector<uint8_t> to_bytes() const;

  CommitmentTree clone() const;
  uint64_t size() const;
  // The root (anchor) in the field's own byte order.
  Node root() const;

  // Appends `cm` to the tree and then to every witness in `witnesses`.
  // Internal error only for a commitment that is not a field element.
  util::Result<AppendOutcome> append(const Node& cm, std::span<IncrementalWitness<P>* const> witnesses = {});
  // The same with the bridge's handles gathered by the caller.
  util::Result<AppendOutcome> append_raw(const Node& cm, std::span<ShdWitness* const> witnesses);

  const ShdTree* raw() const { return h_.get(); }

 private:
  struct Free {
    void operator()(ShdTree* t) const { shd_tree_free(t); }
  };
  explicit CommitmentTree(ShdTree* t) : h_(t) {}
  std::unique_ptr<ShdTree, Free> h_;
};

template <Pool P>
class IncrementalWitness {
 public:
  // A witness of the tree's last leaf; none for an empty tree.
  static std::optional<IncrementalWitness> of_last_leaf(const CommitmentTree<P>& tree);
  // Reads the legacy byte form strictly; none when the bytes are refused.
  static std::optional<IncrementalWitness> from_bytes(std::span<const uint8_t> bytes);
  std::vector<uint8_t> to_bytes() const;

  IncrementalWitness clone() const;
  // The root the witness's path leads to.
  Node root() const;
  // The 32 sibling nodes from the leaf level upward and the leaf's position.
  util::Result<std::pair<std::array<Node, 32>, uint64_t>> path() const;

  ShdWitness* raw() { return h_.get(); }
  const ShdWitness* raw() const { return h_.get(); }

 private:
  struct Free {
    void operator()(ShdWitness* w) const { shd_witness_free(w); }
  };
  explicit IncrementalWitness(ShdWitness* w) : h_(w) {}
  std::unique_ptr<ShdWitness, Free> h_;
};

// Names a witness held by a WitnessedTree.
using WitnessId = uint64_t;

// A pool's tree together with the witnesses of the wallet's notes. Appending
// a commitment costs the same however many witnesses are held; the tree and
// every witness write exactly the bytes a CommitmentTree and its
// IncrementalWitnesses give for the same appends. A witness taken in from
// stored bytes that do not fit the tree (stale or odd) is appended to on its
// own, so its bytes evolve as those of an IncrementalWitness do.
template <Pool P>
class WitnessedTree {
 public:
  // The empty tree, no witnesses.
  WitnessedTree();
  // A copy of `tree`, no witnesses.
  explicit WitnessedTree(const CommitmentTree<P>& tree);

  uint64_t size() const;
  // The root (anchor) in the field's own byte order.
  Node root() const;
  // The tree's legacy byte form.
  std::vector<uint8_t> to_bytes() const;

  // Appends `cm` to the tree and to every witness held (in the order they
  // were taken in); the outcomes of CommitmentTree::append. Internal error
  // only for a commitment that is not a field element, and then nothing
  // changes.
  util::Result<AppendOutcome> append(const Node& cm);

  // Starts a witness of the tree's last leaf; none for an empty tree.
  std::optional<WitnessId> witness_last_leaf();
  // Takes in a witness (its legacy bytes, or a copy); none when the bytes are
  // refused.
  std::optional<WitnessId> track(std::span<const uint8_t> bytes);
  WitnessId track(const IncrementalWitness<P>& witness);
  // Drops a witness (a spent note); false for an unknown id.
  bool forget(WitnessId id);

  // A witness's legacy bytes and the root its path leads to; none for an
  // unknown id.
  std::optional<std::vector<uint8_t>> witness_bytes(WitnessId id) const;
  std::optional<Node> witness_root(WitnessId id) const;

  // Witnesses sharing the tree's appends, and witnesses appended on their own.
  std::pair<uint64_t, uint64_t> counts() const;

 private:
  struct Free {
    void operator()(ShdTracker* t) const { shd_tracker_free(t); }
  };
  std::unique_ptr<ShdTracker, Free> h_;
};

extern template class CommitmentTree<Pool::Sapling>;
extern template class CommitmentTree<Pool::Orchard>;
extern template class IncrementalWitness<Pool::Sapling>;
extern template class IncrementalWitness<Pool::Orchard>;
extern template class WitnessedTree<Pool::Sapling>;
extern template class WitnessedTree<Pool::Orchard>;

using SaplingTree = CommitmentTree<Pool::Sapling>;
using SaplingWitness = IncrementalWitness<Pool::Sapling>;
using SaplingWitnessedTree = WitnessedTree<Pool::Sapling>;

// The root of an empty subtree of height `level` (0..32).
Node empty_root(Pool pool, uint8_t level);

// ---- Hex texts of the Sapling tree and witnesses ------------------------------

std::string tree_to_hex(const SaplingTree& tree);
// CorruptWalletFile "sapling note tree" when the text is refused.
util::Result<SaplingTree> tree_from_hex(std::string_view text);
std::string witness_to_hex(const SaplingWitness& witness);
std::string tree_to_hex(const SaplingWitnessedTree& tree);

}  // namespace sapling
