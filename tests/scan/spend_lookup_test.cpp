// The scan's lookup of the notes a nullifier spends, in both pools: the
// records as saved (spent ones, ones without a nullifier, two with the same
// nullifier) and notes added during the run, marked each at most once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "sapling/scan.hpp"
#include "util/hex.hpp"

namespace {

tx::Bytes32 nf_of(uint8_t tag) {
  tx::Bytes32 nf{};
  nf.fill(tag);
  nf[0] = 0x01;
  return nf;
}

template <class Rec>
Rec note(const std::string& nullifier, std::optional<std::string> spent_in = std::nullopt) {
  Rec r;
  r.nullifier = nullifier;
  r.value = 1000;
  if (spent_in) {
    r.spent_in = spent_in;
    r.spent_height = 3;
  }
  return r;
}

std::string hex_of(uint8_t tag) { return util::to_hex(nf_of(tag)); }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

template <class Rec>
void check_lookup() {
  // As loaded from the saved state: 0 and 3 share a nullifier, 1 is spent
  // already, 2 belongs to a wallet without nullifier keys, 4 is not in the
  // text the scan writes.
  sapling::RunNotes<Rec> notes(std::vector<Rec>{note<Rec>(hex_of(0xa1)), note<Rec>(hex_of(0xb2), "earlier"),
                                                note<Rec>(""), note<Rec>(hex_of(0xa1)),
                                                note<Rec>(upper(hex_of(0xc3)))});

  struct Step {
    const char* what;
    std::optional<Rec> add;  // appended before the spend
    tx::Bytes32 spend;
    std::vector<size_t> marked;
  };
  const Step steps[] = {
      {"both records of a shared nullifier", std::nullopt, nf_of(0xa1), {0, 3}},
      {"the same nullifier again", std::nullopt, nf_of(0xa1), {}},
      {"a note saved spent", std::nullopt, nf_of(0xb2), {}},
      {"a record whose text differs from the scan's", std::nullopt, nf_of(0xc3), {}},
      {"a nullifier of no note", std::nullopt, nf_of(0xd4), {}},
      {"a note added during the run", note<Rec>(hex_of(0xe5)), nf_of(0xe5), {5}},
      {"a note added spent", note<Rec>(hex_of(0xf6), "earlier"), nf_of(0xf6), {}},
      {"all zeros, with notes without a nullifier", note<Rec>(""), tx::Bytes32{}, {}},
      {"a note added under a nullifier spent before", note<Rec>(hex_of(0xa1)), nf_of(0xa1), {8}},
  };
  uint32_t height = 10;
  for (const auto& s : steps) {
    if (s.add) notes.add(*s.add);
    auto marked = notes.mark_spent(s.spend, "tx" + std::to_string(height), height);
    std::sort(marked.begin(), marked.end());
    EXPECT_EQ(marked, s.marked) << s.what;
    ++height;
  }

  // Each record keeps the first spend that marked it; the others are as
  // they came.
  const std::vector<std::optional<std::string>> spent_in{"tx10", "earlier", std::nullopt, "tx10", std::nullopt,
                                                          "tx15", "earlier", std::nullopt, "tx18"};
  const std::vector<std::optional<uint32_t>> spent_height{10, 3, std::nullopt, 10, std::nullopt,
                                                          15, 3, std::nullopt, 18};
  ASSERT_EQ(notes.size(), spent_in.size());
  for (size_t i = 0; i < notes.size(); ++i) {
    EXPECT_EQ(notes[i].spent_in, spent_in[i]) << i;
    EXPECT_EQ(notes[i].spent_height, spent_height[i]) << i;
  }
}

TEST(SpendLookup, SaplingRecordsAreMarkedOnceEachWhereverTheyCameFrom) { check_lookup<records::NoteRec>(); }

TEST(SpendLookup, OrchardRecordsAreMarkedOnceEachWhereverTheyCameFrom) { check_lookup<records::OrchardNoteRec>(); }

}  // namespace
