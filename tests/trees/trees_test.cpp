// Commitment trees and witnesses of both pools, their stored byte forms, the
// notes kept in records, and note decryption against the published vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "orchard_pool/orchard.hpp"
#include "sapling/merkle.hpp"
#include "sapling/notes.hpp"
#include "support/vectors.hpp"
#include "util/hex.hpp"

namespace {

using sapling::Node;
using sapling::Pool;
using testsupport::unhex;
using testsupport::zcash_rows;

template <size_t N>
std::array<uint8_t, N> arr(const std::string& hex) {
  // A wrong length records a failure, then at most N bytes are copied, so a short input leaves
  // trailing zeros instead of overrunning.
  auto v = unhex(hex);
  EXPECT_EQ(v.size(), N) << hex;
  std::array<uint8_t, N> a{};
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

// A canonical leaf of either field: a small little-endian integer.
Node leaf(uint32_t i) {
  // Bytes 0-2 hold i little-endian and byte 3 is 0x5a, the rest zero: a value below 2^32, so
  // canonical in both fields; leaf(1) and leaf(2) differ only in byte 0.
  Node n{};
  n[0] = static_cast<uint8_t>(i);
  n[1] = static_cast<uint8_t>(i >> 8);
  n[2] = static_cast<uint8_t>(i >> 16);
  n[3] = 0x5a;
  return n;
}

// Both the error kind and its exact text must match.
bool is_corrupt(const util::WalletError& e, const std::string& text) {
  return e.kind == util::ErrorKind::CorruptWalletFile && e.text == text;
}

// ---- Published vectors ------------------------------------------------------

TEST(OrchardVectors, EmptyRoots) {
  const auto rows = zcash_rows("orchard_empty_roots.json");
  ASSERT_EQ(rows.size(), 1u);
  const auto& roots = rows[0]["empty_roots"];
  // 33 roots, one per level from 0 to 32; level 32 is the root of the whole empty tree and is
  // compared again with a fresh OrchardTree's root.
  ASSERT_EQ(roots.size(), 33u);
  for (uint8_t level = 0; level <= 32; ++level)
    EXPECT_EQ(util::to_hex(sapling::empty_root(Pool::Orchard, level)), roots[level].get<std::string>()) << +level;
  EXPECT_EQ(util::to_hex(orchard_pool::OrchardTree().root()), roots[32].get<std::string>());
}

TEST(SaplingVectors, EmptyTreeRoot) {
  // The root nodes report for the empty Sapling tree (bytes reversed).
  const auto root = sapling::SaplingTree().root();
  EXPECT_EQ(util::to_hex_reversed(root), "3e49b5f954aa9d3545bc6c37744661eea48d7c34e3000d82b7f0010c30f4c2fb");
  EXPECT_EQ(root, sapling::empty_root(Pool::Sapling, 32));
}

// The vectors use trees of depth 4: the first four nodes of each depth-32
// path must be theirs, the rest the roots of empty subtrees.
TEST(OrchardVectors, MerkleTreePaths) {
  const auto rows = zcash_rows("orchard_merkle_tree.json");
  ASSERT_FALSE(rows.empty());
  std::array<Node, 32> empty{};
  // empty[k] is the root of an empty subtree of height k, the sibling expected at level k of a
  // path beyond the vector tree's depth.
  for (uint8_t k = 0; k < 32; ++k) empty[k] = sapling::empty_root(Pool::Orchard, k);
  for (const auto& row : rows) {
    const auto& leaves = row["leaves"];
    orchard_pool::OrchardTree tree;
    std::vector<orchard_pool::OrchardWitness> ws;
    for (const auto& l : leaves) {
      // Every witness made so far is handed to append so it takes in the new leaf; then a witness
      // of that new leaf joins them.
      std::vector<orchard_pool::OrchardWitness*> live;
      for (auto& w : ws) live.push_back(&w);
      ASSERT_EQ(*tree.append(arr<32>(l.get<std::string>()), live), sapling::AppendOutcome::Ok);
      ws.push_back(*orchard_pool::OrchardWitness::of_last_leaf(tree));
    }
    const auto root = tree.root();
    for (size_t i = 0; i < ws.size(); ++i) {
      // Only witnesses 0, 5, 10 and so on compare their root with the tree's.
      if (i % 5 == 0) {
        EXPECT_EQ(ws[i].root(), root);
      }
      auto path = ws[i].path();
      ASSERT_TRUE(path);
      // path() gives the sibling nodes and the leaf's position, which must be i.
      EXPECT_EQ(path->second, i);
      for (size_t k = 0; k < 4; ++k)
        EXPECT_EQ(util::to_hex(path->first[k]), row["paths"][i][k].get<std::string>()) << i << " " << k;
      for (uint8_t k = 4; k < 32; ++k) EXPECT_EQ(path->first[k], empty[k]);
    }
  }
}

TEST(SaplingVectors, NoteCommitmentAndNullifierAtPosition) {
  const auto rows = zcash_rows("sapling_key_components.json");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    sapling::SaplingNote note;
    auto d = unhex(row["default_d"]), pkd = unhex(row["default_pk_d"]);
    // The 43-byte recipient is the 11-byte diversifier followed by the 32-byte pk_d.
    std::copy(d.begin(), d.end(), note.recipient.begin());
    std::copy(pkd.begin(), pkd.end(), note.recipient.begin() + 11);
    note.value = row["note_v"].get<uint64_t>();
    // kRseedRcm marks rseed as holding rcm itself, which is what the vector's note_r is.
    note.rseed_kind = sapling::kRseedRcm;
    note.rseed = arr<32>(row["note_r"]);
    EXPECT_EQ(util::to_hex(*sapling::note_cmu(note)), row["note_cmu"].get<std::string>());
    // The nullifier depends on nk and on the note's position in the tree.
    auto nf = sapling::note_nullifier(note, arr<32>(row["nk"]), row["note_pos"].get<uint64_t>());
    ASSERT_TRUE(nf);
    EXPECT_EQ(util::to_hex(*nf), row["note_nf"].get<std::string>());
  }
}

TEST(SaplingVectors, DecryptionAndRecovery) {
  const auto rows = zcash_rows("sapling_note_encryption.json");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    keys::SaplingIvk ivk{arr<32>(row["ivk"]), keys::Scope::External};
    // A key list of a single external ivk, from which the note must decrypt.
    auto list = sapling::SaplingKeyList::make(std::span(&ivk, 1));
    ASSERT_TRUE(list);
    tx::SaplingOutput out;
    out.cv = arr<32>(row["cv"]);
    out.cmu = arr<32>(row["cmu"]);
    out.ephemeral_key = arr<32>(row["epk"]);
    out.enc_ciphertext = arr<580>(row["c_enc"]);
    out.out_ciphertext = arr<80>(row["c_out"]);
    sapling::OutputBatch batch;
    batch.add(out);

    // Checks a decrypted note against the row: value, recipient as d followed by pk_d, rcm form,
    // rseed and memo.
    auto expect_note = [&](const std::optional<sapling::DecryptedNote>& d) {
      ASSERT_TRUE(d);
      EXPECT_EQ(d->note.value, row["v"].get<uint64_t>());
      EXPECT_EQ(util::to_hex(d->note.recipient),
                row["default_d"].get<std::string>() + row["default_pk_d"].get<std::string>());
      EXPECT_EQ(d->note.rseed_kind, sapling::kRseedRcm);
      EXPECT_EQ(util::to_hex(d->note.rseed), row["rcm"].get<std::string>());
      EXPECT_EQ(util::to_hex(d->memo), row["memo"].get<std::string>());
    };
    // These notes predate ZIP-212 (lead byte 0x01): found in the grace
    // period, refused where ZIP-212 is enforced, as the scan does.
    auto grace = sapling::trial_decrypt(*list, batch, sapling::Zip212::Grace);
    ASSERT_TRUE(grace);
    expect_note((*grace)[0]);
    auto enforced = sapling::trial_decrypt(*list, batch, sapling::Zip212::Enforced);
    ASSERT_TRUE(enforced);
    // The enforced pass succeeds as a call but leaves this output's slot empty.
    EXPECT_FALSE((*enforced)[0]);

    tx::Transaction t;
    t.sapling = tx::SaplingBundle{};
    t.sapling->outputs.push_back(out);
    const auto ovk = arr<32>(row["ovk"]);
    auto rec = sapling::recover_sent_outputs(t, ovk, sapling::Zip212::Grace);
    ASSERT_EQ(rec.size(), 1u);
    expect_note(rec[0]);
    // Without the Grace argument, recovery by the same ovk finds nothing for this note.
    EXPECT_FALSE(sapling::recover_sent_outputs(t, ovk)[0]);
    auto other = ovk;
    // One flipped bit in the ovk is enough for recovery to fail.
    other[0] ^= 1;
    EXPECT_FALSE(sapling::recover_sent_outputs(t, other, sapling::Zip212::Grace)[0]);
  }
}

TEST(OrchardVectors, DecryptionAndRecovery) {
  const auto rows = zcash_rows("orchard_note_encryption.json");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    tx::OrchardAction a;
    a.cv_net = arr<32>(row["cv_net"]);
    a.nullifier = arr<32>(row["rho"]);  // the spent note's nullifier is the new note's rho
    a.cmx = arr<32>(row["cmx"]);
    a.ephemeral_key = arr<32>(row["ephemeral_key"]);
    a.enc_ciphertext = arr<580>(row["c_enc"]);
    a.out_ciphertext = arr<80>(row["c_out"]);

    // A key that does not decrypt comes first: the second key wins.
    auto good = arr<64>(row["incoming_viewing_key"]);
    // The other row's key, which does not decrypt this action; the loop therefore needs at least
    // two rows.
    auto other_row = &row == &rows[0] ? rows[1] : rows[0];
    std::vector<keys::OrchardIvk> ivks{{arr<64>(other_row["incoming_viewing_key"]), keys::Scope::External},
                                       {good, keys::Scope::Internal}};
    auto list = orchard_pool::OrchardKeyList::make(ivks);
    ASSERT_TRUE(list);
    orchard_pool::ActionBatch batch;
    batch.add(a);
    auto found = orchard_pool::trial_decrypt(*list, batch);
    ASSERT_TRUE(found);
    ASSERT_TRUE((*found)[0]);
    const auto& d = *(*found)[0];
    // key is the position in ivks of the key that decrypted, 1 here; the note's rho comes from the
    // action's nullifier.
    EXPECT_EQ(d.key, 1u);
    EXPECT_EQ(d.note.value, row["v"].get<uint64_t>());
    EXPECT_EQ(util::to_hex(d.note.recipient),
              row["default_d"].get<std::string>() + row["default_pk_d"].get<std::string>());
    EXPECT_EQ(util::to_hex(d.note.rho), row["rho"].get<std::string>());
    EXPECT_EQ(util::to_hex(d.note.rseed), row["rseed"].get<std::string>());
    EXPECT_EQ(util::to_hex(d.memo), row["memo"].get<std::string>());
    EXPECT_EQ(util::to_hex(*orchard_pool::note_cmx(d.note)), row["cmx"].get<std::string>());

    tx::Transaction t;
    t.orchard = tx::OrchardBundle{};
    t.orchard->actions.push_back(a);
    // The wrong ovk comes first again; recovery reports key 1 and the same note as decryption, and
    // with the first ovk alone nothing is recovered.
    const std::vector<keys::Key32> ovks{arr<32>(other_row["ovk"]), arr<32>(row["ovk"])};
    auto rec = orchard_pool::recover_sent_actions(t, ovks);
    ASSERT_EQ(rec.size(), 1u);
    ASSERT_TRUE(rec[0]);
    EXPECT_EQ(rec[0]->key, 1u);
    EXPECT_EQ(rec[0]->note, d.note);
    EXPECT_FALSE(orchard_pool::recover_sent_actions(t, std::span(ovks).first(1))[0]);
  }
}

// ---- Byte forms -----------------------------------------------------------------

// A tree and witnesses at several positions, written after n appends and read
// back, continue to the same roots as the originals.
template <Pool P>
void round_trip_continues(uint32_t n) {
  using Tree = sapling::CommitmentTree<P>;
  using Witness = sapling::IncrementalWitness<P>;
  Tree tree;
  std::vector<Witness> ws;
  for (uint32_t i = 0; i < n; ++i) {
    std::vector<Witness*> live;
    for (auto& w : ws) live.push_back(&w);
    ASSERT_EQ(*tree.append(leaf(i), live), sapling::AppendOutcome::Ok);
    // Witnesses are kept for leaves 0, 3, 6 and so on, and always for the last leaf, so every n
    // has at least one.
    if (i % 3 == 0 || i + 1 == n) ws.push_back(*Witness::of_last_leaf(tree));
  }
  // The written tree must read back to the same bytes and the same size n.
  auto tree2 = Tree::from_bytes(tree.to_bytes());
  ASSERT_TRUE(tree2);
  EXPECT_EQ(tree2->to_bytes(), tree.to_bytes());
  EXPECT_EQ(tree2->size(), n);
  std::vector<Witness> ws2;
  for (auto& w : ws) {
    auto r = Witness::from_bytes(w.to_bytes());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->to_bytes(), w.to_bytes());
    ws2.push_back(std::move(*r));
  }
  // Nine more leaves go to both trees, each with its own witnesses, so the read-back copies must
  // update just as the originals do.
  for (uint32_t i = n; i < n + 9; ++i) {
    std::vector<Witness*> a, b;
    for (auto& w : ws) a.push_back(&w);
    for (auto& w : ws2) b.push_back(&w);
    ASSERT_EQ(*tree.append(leaf(i), a), sapling::AppendOutcome::Ok);
    ASSERT_EQ(*tree2->append(leaf(i), b), sapling::AppendOutcome::Ok);
  }
  // A fresh tree fed every leaf gives the same root.
  Tree fresh;
  // A tree without witnesses, fed leaves 0 to n + 8, gives the reference root.
  for (uint32_t i = 0; i < n + 9; ++i) ASSERT_EQ(*fresh.append(leaf(i)), sapling::AppendOutcome::Ok);
  EXPECT_EQ(tree2->root(), fresh.root());
  EXPECT_EQ(tree.root(), fresh.root());
  for (size_t k = 0; k < ws.size(); ++k) {
    EXPECT_EQ(ws2[k].root(), fresh.root()) << n << " " << k;
    // After the same appends, read-back and original witnesses still write identical bytes.
    EXPECT_EQ(ws2[k].to_bytes(), ws[k].to_bytes());
  }
}

TEST(ByteForms, ReadBackTreesAndWitnessesContinueToTheSameRoot) {
  // Sizes from one leaf up past 32, each run for both pools.
  for (uint32_t n : {1u, 2u, 3u, 7u, 8u, 33u}) {
    round_trip_continues<Pool::Sapling>(n);
    round_trip_continues<Pool::Orchard>(n);
  }
}

TEST(ByteForms, EmptyTreeAndHexCase) {
  // The empty tree writes three zero bytes: no left leaf, no right leaf, zero parents.
  EXPECT_EQ(sapling::tree_to_hex(sapling::SaplingTree()), "000000");
  EXPECT_EQ(orchard_pool::tree_to_hex(orchard_pool::OrchardTree()), "000000");
  auto t = sapling::tree_from_hex("000000");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 0u);

  orchard_pool::OrchardTree tree;
  ASSERT_TRUE(tree.append(leaf(0xabcdef)));
  std::string upper = orchard_pool::tree_to_hex(tree);
  // The reader accepts upper-case hex: the upper-cased text gives the same root.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto back = orchard_pool::tree_from_hex(upper);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->root(), tree.root());
}

TEST(ByteForms, WitnessWithoutCursorEndsInZero) {
  orchard_pool::OrchardTree tree;
  ASSERT_TRUE(tree.append(leaf(1)));
  auto w = orchard_pool::OrchardWitness::of_last_leaf(tree);
  ASSERT_TRUE(w);
  const auto hex = orchard_pool::witness_to_hex(*w);
  // tree 01 leaf 00 00, no filled nodes, no cursor
  EXPECT_EQ(hex, "01" + util::to_hex(leaf(1)) + "0000" + "00" + "00");
  // witness_from_hex reads the witness field of a note record.
  records::OrchardNoteRec rec;
  rec.witness = hex;
  auto back = orchard_pool::witness_from_hex(rec);
  ASSERT_TRUE(back);
  EXPECT_EQ(orchard_pool::witness_to_hex(*back), hex);
}

std::string node_hex(uint32_t i) { return util::to_hex(leaf(i)); }
// A present node: flag 01 followed by the node.
std::string opt(uint32_t i) { return "01" + node_hex(i); }
// A node not below either field's modulus.
const std::string kHigh(64, 'f');

std::string parents(size_t n) {
  // Writes n as one count byte followed by n present nodes; one byte is enough for the counts used
  // here.
  std::string s = util::to_hex(std::vector<uint8_t>{static_cast<uint8_t>(n)});
  for (size_t i = 0; i < n; ++i) s += opt(static_cast<uint32_t>(i));
  return s;
}

TEST(ByteForms, TreeReaderRefusals) {
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
  };
  // With two leaves, 31 parents pass and 32 are refused. A count must use its shortest form, so
  // fd0100, which writes 1 in three bytes, is refused. A right leaf needs a left one, parents need
  // leaves, and bytes after the tree are left unread.
  const std::vector<Case> cases = {
      {"31 parents", opt(1) + opt(2) + parents(31), true},
      {"32 parents", opt(1) + opt(2) + parents(32), false},
      {"flag 02", "02" + node_hex(1) + "0000", false},
      {"non-canonical leaf", "01" + kHigh + "0000", false},
      {"non-canonical parent", opt(1) + opt(2) + "0101" + kHigh, false},
      {"odd length", "00000", false},
      {"not hex", "0000zz", false},
      {"empty text", "", false},
      {"truncated node", "01" + node_hex(1).substr(0, 40), false},
      {"count not minimal", opt(1) + opt(2) + "fd0100" + opt(3), false},
      {"count above the limit", opt(1) + "00" + "fe01000002", false},
      {"right leaf without left", "00" + opt(2) + "00", false},
      {"parents without leaves", "0000" + std::string("01") + opt(3), false},
      {"trailing bytes not examined", "000000" + std::string("ff"), true},
  };
  for (const auto& c : cases) {
    auto s = sapling::tree_from_hex(c.hex);
    auto o = orchard_pool::tree_from_hex(c.hex);
    // Both readers must give the same verdict; on refusal each names its own pool in the error
    // text.
    EXPECT_EQ(bool(s), c.ok) << c.name;
    EXPECT_EQ(bool(o), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(is_corrupt(s.error(), "sapling note tree")) << c.name;
      EXPECT_TRUE(is_corrupt(o.error(), "orchard note tree")) << c.name;
    }
  }
}

TEST(ByteForms, WitnessReaderRefusals) {
  // A tree of a left leaf, no right leaf and no parents; a witness adds a filled-node count, the
  // nodes, and a cursor flag with an optional cursor tree.
  const std::string one_leaf = opt(1) + "0000";
  // fd0001 writes 256 in its three-byte form; 256 filled nodes are refused, as 33 are in the case
  // after it.
  std::string filled256 = one_leaf + "fd0001";
  for (int i = 0; i < 256; ++i) filled256 += node_hex(i);
  filled256 += "00";
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
  };
  // A cursor may hold one leaf but not both; a missing flag or flag 02 is refused; "witnesses
  // nothing" is an empty tree.
  const std::vector<Case> cases = {
      {"one leaf", one_leaf + "00" + "00", true},
      {"one leaf, one filled node", one_leaf + "01" + node_hex(2) + "00", true},
      {"one leaf, a cursor of one leaf at depth 1", one_leaf + "01" + node_hex(2) + "01" + opt(3) + "0000", true},
      {"witnesses nothing", "000000" + std::string("00") + "00", false},
      {"empty tree with a filled node", "000000" + std::string("01") + node_hex(2) + "00", false},
      {"256 filled nodes", filled256, false},
      {"more filled nodes than levels", [&] {
         // 0x21 announces 33 filled nodes, one more than the tree's 32 levels.
         std::string s = one_leaf + "21";
         for (int i = 0; i < 33; ++i) s += node_hex(i);
         return s + "00";
       }(), false},
      {"non-canonical filled node", one_leaf + "01" + kHigh + "00", false},
      {"non-canonical leaf", "01" + kHigh + "0000" + "00" + "00", false},
      {"cursor flag 02", one_leaf + "00" + "02", false},
      {"missing cursor flag", one_leaf + "00", false},
      {"complete cursor", one_leaf + "01" + node_hex(2) + "01" + opt(3) + opt(4) + "00", false},
      {"cursor where the next node is a leaf", opt(1) + opt(2) + "00" + "00" + "01" + opt(3) + "0000", true},
      {"empty text", "", false},
  };
  for (const auto& c : cases) {
    records::NoteRec s;
    s.witness = c.hex;
    records::OrchardNoteRec o;
    o.witness = c.hex;
    // Each pool's reader takes the note record's witness field and gives the same verdicts, with
    // pool-named errors, as the tree reader.
    auto sw = sapling::witness_from_hex(s);
    auto ow = orchard_pool::witness_from_hex(o);
    EXPECT_EQ(bool(sw), c.ok) << c.name;
    EXPECT_EQ(bool(ow), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(is_corrupt(sw.error(), "sapling note witness")) << c.name;
      EXPECT_TRUE(is_corrupt(ow.error(), "orchard note witness")) << c.name;
    }
  }
}

// A node equal to its field's modulus is not canonical; the Pallas modulus is
// below the Sapling one, so it is a canonical Sapling node.
TEST(ByteForms, NodeEqualToTheModulusIsRefused) {
  const std::string sapling_modulus = "01000000fffffffffe5bfeff02a4bd5305d8a10908d83933487d9d2953a7ed73";
  const std::string pallas_modulus = "01000000ed302d991bf94c09fc98462200000000000000000000000000000040";
  const std::string one_leaf = opt(1) + "0000";
  struct Case {
    const char* name;
    std::string tree_hex, witness_hex;
    bool sapling_ok, orchard_ok;
  };
  const std::vector<Case> cases = {
      {"Sapling modulus", "01" + sapling_modulus + "0000", one_leaf + "01" + sapling_modulus + "00", false, false},
      {"Pallas modulus", "01" + pallas_modulus + "0000", one_leaf + "01" + pallas_modulus + "00", true, false},
  };
  // Each modulus is tried as a tree leaf and as a witness's filled node, so both readers apply the
  // same bound.
  for (const auto& c : cases) {
    EXPECT_EQ(bool(sapling::tree_from_hex(c.tree_hex)), c.sapling_ok) << c.name;
    EXPECT_EQ(bool(orchard_pool::tree_from_hex(c.tree_hex)), c.orchard_ok) << c.name;
    records::NoteRec s;
    s.witness = c.witness_hex;
    records::OrchardNoteRec o;
    o.witness = c.witness_hex;
    EXPECT_EQ(bool(sapling::witness_from_hex(s)), c.sapling_ok) << c.name;
    EXPECT_EQ(bool(orchard_pool::witness_from_hex(o)), c.orchard_ok) << c.name;
  }
}

// A full tree refuses the next commitment and leaves it out.
TEST(Trees, AppendsNonCanonicalCommitmentFails) {
  sapling::SaplingTree t;
  // An all-0xff node lies above either modulus; append refuses it and the tree stays empty.
  Node high{};
  high.fill(0xff);
  EXPECT_FALSE(t.append(high));
  EXPECT_EQ(t.size(), 0u);
}

TEST(Trees, FullTreeAndFullWitness) {
  // The largest tree: every parent, both leaves.
  std::string full = opt(1) + opt(2) + parents(31);
  auto t = orchard_pool::tree_from_hex(full);
  ASSERT_TRUE(t);
  const auto before = t->to_bytes();
  // A tree of both leaves and 31 parents reports TreeFull, and its bytes stay as they were.
  EXPECT_EQ(*t->append(leaf(9)), sapling::AppendOutcome::TreeFull);
  EXPECT_EQ(t->to_bytes(), before);

  // A witness of the last leaf of a full tree cannot take another node.
  records::OrchardNoteRec rec;
  // The full tree as a witness, with no filled nodes and no cursor.
  rec.witness = full + "00" + "00";
  auto w = orchard_pool::witness_from_hex(rec);
  ASSERT_TRUE(w);
  orchard_pool::OrchardTree empty;
  std::vector<orchard_pool::OrchardWitness*> live{&*w};
  // The witness alone is full: appending to an empty tree with it live gives WitnessFull, not Ok.
  EXPECT_EQ(*empty.append(leaf(9), live), sapling::AppendOutcome::WitnessFull);
}

// ---- Note records ---------------------------------------------------------------------

orchard_pool::OrchardNote vector_orchard_note() {
  const auto row = zcash_rows("orchard_note_encryption.json").at(0);
  orchard_pool::OrchardNote n;
  n.recipient = arr<43>(row["default_d"].get<std::string>() + row["default_pk_d"].get<std::string>());
  n.value = row["v"].get<uint64_t>();
  n.rho = arr<32>(row["rho"]);
  n.rseed = arr<32>(row["rseed"]);
  return n;
}

TEST(NoteRecords, OrchardRecordRoundTrip) {
  const auto note = vector_orchard_note();
  Node nf{};
  nf[0] = 7;
  orchard_pool::MemoBytes memo{};
  memo[0] = 0xf6;
  // Arguments: txid text "ab", action index 3, height 120, the note, internal true, the nullifier
  // and the memo.
  auto rec = orchard_pool::record_from_note("ab", 3, 120, note, true, nf, memo);
  EXPECT_EQ(rec.action_index, 3u);
  EXPECT_EQ(rec.height, 120u);
  EXPECT_TRUE(rec.internal);
  EXPECT_EQ(rec.nullifier, util::to_hex(nf));
  // The 512-byte memo is stored as 1024 hex digits.
  EXPECT_EQ(rec.memo.size(), 1024u);
  EXPECT_EQ(rec.witness, "");
  EXPECT_FALSE(rec.spent_in);
  auto back = orchard_pool::note_from_record(rec);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, note);
  // No witness before the first checkpoint.
  auto w = orchard_pool::witness_from_hex(rec);
  ASSERT_FALSE(w);
  EXPECT_TRUE(is_corrupt(w.error(), "orchard note witness"));
}

TEST(NoteRecords, OrchardRefusalsNameTheField) {
  const auto good = orchard_pool::record_from_note("ab", 0, 1, vector_orchard_note(), false, Node{}, {});
  auto bad_pk = good.recipient;
  // Characters 22 to 85 hold pk_d after the diversifier's 22 hex digits; overwriting them keeps
  // the length unchanged.
  bad_pk.replace(22, 64, kHigh);  // pk_d not a point encoding
  struct Case {
    const char* name;
    std::string recipient, rho, rseed;
    std::string field;
  };
  // Recipient, then rho, then rseed: the first faulty field names the error, as "rho bad before
  // rseed bad" shows.
  const std::vector<Case> cases = {
      {"recipient of 42 bytes", good.recipient.substr(0, 84), good.rho, good.rseed, "recipient"},
      {"recipient not an address", bad_pk, good.rho, good.rseed, "recipient"},
      {"rho of 62 digits", good.recipient, good.rho.substr(0, 62), good.rseed, "rho"},
      {"rho not canonical", good.recipient, kHigh, good.rseed, "rho"},
      {"rho bad before rseed bad", good.recipient, "zz", "zz", "rho"},
      {"rseed of 30 bytes", good.recipient, good.rho, good.rseed.substr(0, 60), "rseed"},
  };
  for (const auto& c : cases) {
    auto r = good;
    r.recipient = c.recipient;
    r.rho = c.rho;
    r.rseed = c.rseed;
    auto n = orchard_pool::note_from_record(r);
    ASSERT_FALSE(n) << c.name;
    EXPECT_TRUE(is_corrupt(n.error(), "orchard note " + c.field)) << c.name << ": " << n.error().text;
  }
  // A one-byte rho is refused by hex_field, which names the field in the error text.
  EXPECT_TRUE(is_corrupt(orchard_pool::hex_field("00", "rho").error(), "orchard note rho"));
}

TEST(NoteRecords, SaplingRefusalsNameTheField) {
  const auto row = zcash_rows("sapling_key_components.json").at(0);
  records::NoteRec good;
  good.recipient = row["default_d"].get<std::string>() + row["default_pk_d"].get<std::string>();
  good.value = 5;
  // The leading byte tags the rseed: 02 reads as a ZIP-212 rseed and 01 as an rcm; 03 or no tag is
  // refused.
  good.rseed = "02" + std::string(64, '1');
  auto n = sapling::note_from_record(good);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->rseed_kind, sapling::kRseedZip212);
  good.rseed = "01" + row["note_r"].get<std::string>();
  ASSERT_TRUE(sapling::note_from_record(good));

  struct Case {
    const char* name;
    std::string recipient, rseed, field;
  };
  // The recipient is checked before the rseed's tag, length or hex, so a bad recipient is always
  // the field named.
  const std::vector<Case> cases = {
      {"rseed tag 03", good.recipient, "03" + std::string(64, '1'), "rseed"},
      {"rseed without tag", good.recipient, std::string(64, '1'), "rseed"},
      {"rcm not canonical", good.recipient, "01" + kHigh, "rseed"},
      {"recipient of 42 bytes", good.recipient.substr(0, 84), good.rseed, "recipient"},
      {"recipient not an address", good.recipient.substr(0, 22) + kHigh, good.rseed, "recipient"},
      {"recipient bad before rseed tag bad", good.recipient.substr(0, 22) + kHigh, "03" + std::string(64, '1'),
       "recipient"},
      {"recipient bad before rseed without tag", good.recipient.substr(0, 22) + kHigh, std::string(64, '1'),
       "recipient"},
      {"recipient bad before rseed not hex", good.recipient.substr(0, 22) + kHigh, "zz", "recipient"},
  };
  for (const auto& c : cases) {
    auto r = good;
    r.recipient = c.recipient;
    r.rseed = c.rseed;
    auto res = sapling::note_from_record(r);
    ASSERT_FALSE(res) << c.name;
    EXPECT_TRUE(is_corrupt(res.error(), "sapling note " + c.field)) << c.name << ": " << res.error().text;
  }
}

TEST(NoteRecords, UnspentWitnessesSkipSpentRecords) {
  orchard_pool::OrchardTree tree;
  ASSERT_TRUE(tree.append(leaf(1)));
  const auto w = orchard_pool::witness_to_hex(*orchard_pool::OrchardWitness::of_last_leaf(tree));
  std::vector<records::OrchardNoteRec> recs(3);
  recs[0].witness = w;
  recs[1].witness = "zz";
  recs[1].spent_in = "aa";
  recs[2].witness = w;
  // One slot per record; the spent record's slot stays empty and its unreadable witness "zz" is
  // never parsed.
  auto slots = orchard_pool::unspent_witnesses(recs);
  ASSERT_TRUE(slots);
  ASSERT_EQ(slots->size(), 3u);
  EXPECT_TRUE((*slots)[0]);
  EXPECT_FALSE((*slots)[1]);
  EXPECT_TRUE((*slots)[2]);

  recs[1].spent_in.reset();
  // Once that record counts as unspent, its bad witness fails the whole call, not just its slot.
  auto failed = orchard_pool::unspent_witnesses(recs);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(is_corrupt(failed.error(), "orchard note witness"));
}

}  // namespace
