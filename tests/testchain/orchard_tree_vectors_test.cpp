// The chain's Orchard tree code against the published Orchard Merkle tree
// vectors. The vectors describe trees of depth 4 (16 leaves, missing leaves
// written as the empty leaf 2): the same tree code run at depth 4 must give
// their roots and paths, the Sinsemilla Merkle hash the chain uses must
// combine their leaves into their roots, and the chain's depth-32 tree over
// the same commitments must have the vector's root below its empty upper
// levels.
#include <gtest/gtest.h>
#include <shielded/chaintree.h>

#include <array>
#include <string>
#include <vector>

#include "support/vectors.hpp"
#include "util/bridge.hpp"
#include "util/hex.hpp"

namespace {

using Node = std::array<uint8_t, 32>;

Node node_of(const std::string& hex) {
  auto b = testsupport::unhex(hex);
  Node n{};
  EXPECT_EQ(b.size(), 32u);
  std::copy(b.begin(), b.end(), n.begin());
  return n;
}

Node combine(uint8_t level, const Node& l, const Node& r) {
  Node out{};
  EXPECT_EQ(shd_chaintree_combine(SHD_POOL_ORCHARD, level, l.data(), r.data(), out.data()), SHD_OK)
      << util::bridge_last_error();
  return out;
}

Node empty_root(uint8_t level) {
  Node out{};
  EXPECT_EQ(shd_chaintree_empty_root(SHD_POOL_ORCHARD, level, out.data()), SHD_OK);
  return out;
}

struct Row {
  std::vector<Node> leaves;
  std::vector<std::vector<Node>> paths;
  Node root{};
  size_t filled = 0;  // leading leaves that are not the empty leaf
};

std::vector<Row> rows() {
  std::vector<Row> out;
  const Node empty_leaf = empty_root(0);
  for (const auto& j : testsupport::zcash_rows("orchard_merkle_tree.json")) {
    Row r;
    for (const auto& l : j["leaves"]) r.leaves.push_back(node_of(l.get<std::string>()));
    for (const auto& p : j["paths"]) {
      std::vector<Node> path;
      for (const auto& n : p) path.push_back(node_of(n.get<std::string>()));
      r.paths.push_back(path);
    }
    r.root = node_of(j["root"].get<std::string>());
    while (r.filled < r.leaves.size() && r.leaves[r.filled] != empty_leaf) ++r.filled;
    out.push_back(std::move(r));
  }
  return out;
}

TEST(OrchardTreeVectors, VectorsAreThere) {
  auto all = rows();
  ASSERT_EQ(all.size(), 16u);
  EXPECT_EQ(util::to_hex(empty_root(0)), "0200000000000000000000000000000000000000000000000000000000000000");
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].leaves.size(), 16u);
    EXPECT_EQ(all[i].paths.size(), 16u);
    EXPECT_EQ(all[i].filled, i + 1);
  }
}

// The library's tree code at depth 4: roots and every leaf's path.
TEST(OrchardTreeVectors, TreeCodeAtDepthFourGivesRootsAndPaths) {
  for (const auto& r : rows()) {
    std::vector<uint8_t> cms;
    for (const auto& l : r.leaves) cms.insert(cms.end(), l.begin(), l.end());
    Node root{};
    std::vector<uint8_t> paths(r.leaves.size() * 4 * 32);
    ASSERT_EQ(shd_chaintree_sized(SHD_POOL_ORCHARD, 4, cms.data(), r.leaves.size(), root.data(), paths.data()),
              SHD_OK)
        << util::bridge_last_error();
    EXPECT_EQ(util::to_hex(root), util::to_hex(r.root)) << r.filled << " leaves";
    for (size_t i = 0; i < r.leaves.size(); ++i)
      for (size_t j = 0; j < 4; ++j) {
        std::span<const uint8_t> got(paths.data() + (i * 4 + j) * 32, 32);
        EXPECT_EQ(util::to_hex(got), util::to_hex(r.paths[i][j]))
            << r.filled << " leaves, leaf " << i << ", level " << j;
      }

    // Only the filled leaves appended: the empty leaves are implied.
    Node partial{};
    ASSERT_EQ(shd_chaintree_sized(SHD_POOL_ORCHARD, 4, cms.data(), r.filled, partial.data(), nullptr), SHD_OK);
    EXPECT_EQ(util::to_hex(partial), util::to_hex(r.root)) << r.filled << " leaves";
  }
}

// The Merkle hash alone: leaves level by level to the root, and each leaf
// with its path to the root.
TEST(OrchardTreeVectors, MerkleHashCombinesLeavesToTheRoots) {
  for (const auto& r : rows()) {
    std::vector<Node> level = r.leaves;
    for (uint8_t l = 0; level.size() > 1; ++l) {
      std::vector<Node> next;
      for (size_t i = 0; i < level.size(); i += 2) next.push_back(combine(l, level[i], level[i + 1]));
      level = next;
    }
    EXPECT_EQ(util::to_hex(level[0]), util::to_hex(r.root)) << r.filled << " leaves";
    for (size_t i = 0; i < r.leaves.size(); ++i) {
      Node acc = r.leaves[i];
      for (uint8_t l = 0; l < 4; ++l)
        acc = ((i >> l) & 1) ? combine(l, r.paths[i][l], acc) : combine(l, acc, r.paths[i][l]);
      EXPECT_EQ(util::to_hex(acc), util::to_hex(r.root)) << r.filled << " leaves, leaf " << i;
    }
  }
}

// The chain's own depth-32 trees (legacy bytes) over the filled leaves: the
// root is the vector's root lifted through the empty levels 4 to 31.
TEST(OrchardTreeVectors, ChainTreeHoldsTheVectorRootAtDepthFour) {
  for (const auto& r : rows()) {
    std::vector<uint8_t> cms;
    for (size_t i = 0; i < r.filled; ++i) cms.insert(cms.end(), r.leaves[i].begin(), r.leaves[i].end());
    const std::vector<uint8_t> empty_tree = {0x00, 0x00, 0x00};
    std::vector<uint8_t> tree(1200);
    size_t len = 0;
    ASSERT_EQ(shd_chaintree_append(SHD_POOL_ORCHARD, empty_tree.data(), empty_tree.size(), cms.data(), r.filled,
                                   tree.data(), tree.size(), &len),
              SHD_OK)
        << util::bridge_last_error();
    Node root{};
    uint64_t size = 0;
    ASSERT_EQ(shd_chaintree_root(SHD_POOL_ORCHARD, tree.data(), len, root.data(), &size), SHD_OK);
    EXPECT_EQ(size, r.filled);
    Node lifted = r.root;
    for (uint8_t l = 4; l < 32; ++l) lifted = combine(l, lifted, empty_root(l));
    EXPECT_EQ(util::to_hex(root), util::to_hex(lifted)) << r.filled << " leaves";

    Node sized{};
    ASSERT_EQ(shd_chaintree_sized(SHD_POOL_ORCHARD, 32, cms.data(), r.filled, sized.data(), nullptr), SHD_OK);
    EXPECT_EQ(util::to_hex(sized), util::to_hex(lifted)) << r.filled << " leaves";
  }
}

}  // namespace
