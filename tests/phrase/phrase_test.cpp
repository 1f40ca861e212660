/*
 * Checks seed-phrase handling from four sides. normalize_phrase turns typed text into the
 * canonical phrase or an InvalidSeedPhrase error, and check_phrase must refuse with identical
 * messages. bip39_seed and seed_from_phrase derive seeds, which are compared as hex against a
 * vector file or inline reference values. The word list is checked for its ends and its order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "keys/phrase.hpp"
#include "support/vectors.hpp"
#include "util/hex.hpp"

namespace {

// Renders a seed as hex so it can be compared with the reference strings and a mismatch prints
// readably.
std::string hex_of(const keys::Seed& s) { return util::to_hex(s); }

// Joins n copies with single spaces and no space at either end, e.g. ("abandon", 3) gives "abandon
// abandon abandon"; n of 0 or less gives an empty string.
std::string repeat_word(const std::string& w, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + w;
  return out;
}

// Twelve words, eleven "abandon" then "about"; the seed cases below accept it, so its checksum
// holds.
const std::string kAbandonAbout = repeat_word("abandon", 11) + " about";

TEST(Phrase, Bip39VectorsWithTrezorPassphrase) {
  // Each row of the "english" list is read as index 1 the phrase and index 2 the expected seed
  // hex.
  auto doc = nlohmann::json::parse(testsupport::read_file(testsupport::vectors_dir() / "bip39" / "vectors.json"));
  // Without this guard an empty list would let the loop pass having checked nothing.
  ASSERT_FALSE(doc["english"].empty());
  for (const auto& row : doc["english"]) {
    const std::string phrase = row[1];
    auto canonical = keys::normalize_phrase(phrase);
    ASSERT_TRUE(canonical) << phrase << ": " << canonical.error().message();
    // Vector phrases are already canonical, so normalising them must change nothing.
    EXPECT_EQ(util::view(*canonical), phrase);
    EXPECT_EQ(hex_of(keys::bip39_seed(phrase, "TREZOR")), row[2].get<std::string>()) << phrase;
  }
}

TEST(Phrase, EmptyPassphraseSeeds) {
  // Reference seeds computed with an independent PBKDF2-HMAC-SHA512.
  struct Case {
    std::string phrase;
    const char* seed;
  };
  const Case cases[] = {
      {kAbandonAbout,
       "5eb00bbddcf069084889a8ab9155568165f5c453ccb85e70811aaed6f6da5fc19a5ac40b389cd370d086206dec8aa6c43daea669"
       "0f20ad3d8d48b2d2ce9e38e4"},
      {"absurd avoid scissors anxiety gather lottery category door army half long cage bachelor another fatal",
       "630466cfc3e94436886321d1f11ec98d0ca6590266cf75d280e29f79d7b0a751e0ccd65d9923411c78cf2fd76ed4f6d435721712"
       "63ead4949120cb786227d9fb"},
      {"absurd avoid scissors anxiety gather lottery category door army half long cage bachelor another expect "
       "people blade school educate curtain shop",
       "c0254bb80ad30e04ab15f713d2526ada24410ee508d992df8718ddb537d1cd52e67f262ef4ddf48da12770e657e250dbef3315f4"
       "62fa96374fc6f75208e778e3"},
      {repeat_word("abandon", 23) + " art",
       "408b285c123836004f4b8842c89324c1f01382450c0d439af345ba7fc49acf705489c6fc77dbd4e3dc1dd8cc6bc9f043db8ada1e"
       "243c4a0eafb290d399480840"},
  };
  for (const auto& c : cases) {
    // A phrase must pass validation before its seed means anything; seed_from_phrase takes no
    // passphrase, so these seeds are the empty-passphrase ones.
    ASSERT_TRUE(keys::check_phrase(c.phrase)) << c.phrase;
    EXPECT_EQ(hex_of(keys::seed_from_phrase(c.phrase)), c.seed) << c.phrase;
  }
}

TEST(Phrase, MessyTypingNormalisesToTheCanonicalPhrase) {
  const std::string canonical = repeat_word("abandon", 23) + " art";
  std::string messy = "\t ";
  // Mixes case and separators: i=0 adds "Abandon" and a tab, i=1 "ABANDON" and two spaces, i=2
  // "Abandon" and two spaces, i=3 "ABANDON" and a tab, after a leading tab and space.
  for (int i = 0; i < 23; ++i) messy += (i % 2 ? "ABANDON" : "Abandon") + std::string(i % 3 ? "  " : "\t");
  messy += "ART\r\n";
  auto got = keys::normalize_phrase(messy);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(util::view(*got), canonical);
  // Normalising must yield the same seed as typing the canonical phrase directly.
  EXPECT_EQ(hex_of(keys::seed_from_phrase(util::view(*got))), hex_of(keys::seed_from_phrase(canonical)));

  // Unicode separators: no-break space, ideographic space, line separator.
  std::string wide = kAbandonAbout;
  // Each find(' ') hits the first ASCII space still left, so the three replacements take the first
  // three gaps in turn.
  wide.replace(wide.find(' '), 1, "\u00a0");
  wide.replace(wide.find(' '), 1, "\u3000");
  wide.replace(wide.find(' '), 1, "\u2028");
  auto got2 = keys::normalize_phrase("\u2003" + wide + "\u0085");
  ASSERT_TRUE(got2) << got2.error().message();
  EXPECT_EQ(util::view(*got2), kAbandonAbout);
}

TEST(Phrase, Refusals) {
  struct Case {
    std::string text;
    const char* message;
  };
  std::string misspelt = kAbandonAbout;
  // Replaces the first word with an upper-case misspelling; the expected message shows it
  // lower-cased, so words are lowered before lookup.
  misspelt.replace(0, 7, "ABANDUN");
  const Case cases[] = {
      {"", "invalid seed phrase: expected 24 words (or 12/15/18/21), got 0"},
      {" \t\r\n\u3000 ", "invalid seed phrase: expected 24 words (or 12/15/18/21), got 0"},
      {repeat_word("abandon", 11), "invalid seed phrase: expected 24 words (or 12/15/18/21), got 11"},
      {repeat_word("abandon", 13), "invalid seed phrase: expected 24 words (or 12/15/18/21), got 13"},
      {repeat_word("abandon", 22) + " art", "invalid seed phrase: expected 24 words (or 12/15/18/21), got 23"},
      {repeat_word("abandon", 24) + " art", "invalid seed phrase: expected 24 words (or 12/15/18/21), got 25"},
      // The count is checked before the words.
      {repeat_word("zzz", 10), "invalid seed phrase: expected 24 words (or 12/15/18/21), got 10"},
      {misspelt, "invalid seed phrase: mnemonic contains an unknown word: abandun"},
      {kAbandonAbout + " xylophone zzz abandon", "invalid seed phrase: mnemonic contains an unknown word: xylophone"},
      // Full lower-case mapping: capital I with dot above becomes "i" and U+0307.
      {"\u0130 " + repeat_word("abandon", 11), "invalid seed phrase: mnemonic contains an unknown word: i\u0307"},
      // Words of the list with a wrong checksum.
      {repeat_word("abandon", 12), "invalid seed phrase: mnemonic has an invalid checksum"},
      {repeat_word("abandon", 23) + " about", "invalid seed phrase: mnemonic has an invalid checksum"},
      {repeat_word("abandon", 11) + " zoo", "invalid seed phrase: mnemonic has an invalid checksum"},
  };
  for (const auto& c : cases) {
    auto r = keys::normalize_phrase(c.text);
    // Both entry points must refuse with the same kind and message, so they share one validation
    // path.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, util::ErrorKind::InvalidSeedPhrase);
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    auto chk = keys::check_phrase(c.text);
    ASSERT_FALSE(chk);
    EXPECT_EQ(chk.error().message(), c.message);
  }
}

TEST(Phrase, WordListIsTheStandardOne) {
  EXPECT_EQ(keys::kEnglishWords.front(), "abandon");
  EXPECT_EQ(keys::kEnglishWords[1], "ability");
  EXPECT_EQ(keys::kEnglishWords.back(), "zoo");
  // A sorted list allows lookup by binary search, and this catches a reordered or corrupted table.
  EXPECT_TRUE(std::is_sorted(keys::kEnglishWords.begin(), keys::kEnglishWords.end()));
}

}  // namespace
