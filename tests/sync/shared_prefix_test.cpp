// The scan's lookups by 32-byte key (the notes a nullifier spends, the
// wallet's payments by id) with keys that share their first bytes. The keys
// come from a wallet file, which may be a stranger's: all of a key tells it
// apart, so that such keys neither collide nor crowd one another.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "sapling/scan.hpp"
#include "util/hex.hpp"

namespace {

// Keys alike in their first 8 bytes and their last 20, told apart by bytes
// 8 to 11 only.
tx::Bytes32 key(uint32_t i, uint8_t tail = 0x01) {
  tx::Bytes32 k{};
  k.fill(tail);
  for (int b = 0; b < 8; ++b) k[b] = 0xa5;
  for (int b = 0; b < 4; ++b) k[8 + b] = static_cast<uint8_t>(i >> (8 * b));
  return k;
}

constexpr uint32_t kNotes = 5000;

template <class Rec>
void each_note_by_its_own_nullifier() {
  std::vector<Rec> records(kNotes);
  for (uint32_t i = 0; i < kNotes; ++i) records[i].nullifier = util::to_hex(key(i));
  sapling::RunNotes<Rec> notes(std::move(records));

  // Nullifiers alike in all but their last byte, or in all but byte 8,
  // spend none of them.
  EXPECT_TRUE(notes.mark_spent(key(7, 0x02), "tx-a", 5).empty());
  EXPECT_TRUE(notes.mark_spent(key(kNotes), "tx-b", 5).empty());
  // Each spend marks its own note, last to first, and nothing twice.
  for (uint32_t i = kNotes; i-- > 0;) {
    const std::vector<size_t> marked = notes.mark_spent(key(i), "tx" + std::to_string(i), 10);
    ASSERT_EQ(marked, std::vector<size_t>{i}) << i;
  }
  EXPECT_TRUE(notes.mark_spent(key(0), "tx-again", 11).empty());
  for (uint32_t i = 0; i < kNotes; ++i) ASSERT_EQ(notes[i].spent_in, "tx" + std::to_string(i)) << i;
}

TEST(SharedPrefix, EachSaplingNoteIsMarkedByItsOwnNullifier) { each_note_by_its_own_nullifier<records::NoteRec>(); }

TEST(SharedPrefix, EachOrchardNoteIsMarkedByItsOwnNullifier) {
  each_note_by_its_own_nullifier<records::OrchardNoteRec>();
}

// What keeps the lookup linear: keys alike in their first 8 bytes, or in
// all but their last, hash apart.
TEST(SharedPrefix, KeysAlikeButForAFewBytesHashApart) {
  const sapling::Bytes32Hash hash;
  std::unordered_set<size_t> by_middle, by_last;
  for (uint32_t i = 0; i < kNotes; ++i) by_middle.insert(hash(key(i)));
  for (uint32_t i = 0; i < 256; ++i) {
    tx::Bytes32 k = key(9);
    k[31] = static_cast<uint8_t>(i);
    by_last.insert(hash(k));
  }
  EXPECT_EQ(by_middle.size(), kNotes);
  EXPECT_EQ(by_last.size(), 256u);
}

}  // namespace
