#include "keys/phrase.hpp"

#include <openssl/evp.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/hash.hpp"
#include "util/text.hpp"

namespace keys {

namespace {

using CodePoints = std::vector<int32_t, util::WipingAllocator<int32_t>>;

// The code points of a word; bytes that are not UTF-8 become U+FFFD.
CodePoints code_points(std::string_view w) {
  CodePoints out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(w.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(w.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A zero or negative length marks a bad sequence; taking one byte as U+FFFD keeps the loop
    // moving forward.
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    out.push_back(cp);
    p += n;
    left -= n;
  }
  return out;
}

// Encodes one code point, at most four bytes, then wipes the stack buffer because it held a
// character of the phrase.
void put_utf8(util::SecretText& out, int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.insert(out.end(), buf, buf + n);
  util::wipe(buf, sizeof buf);
}

// A code point counts as cased when it is an upper, lower or title case letter, or when either
// case mapping changes it.
bool is_cased(int32_t c) {
  auto cat = utf8proc_category(c);
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL ||
         cat == UTF8PROC_CATEGORY_LT || utf8proc_tolower(c) != c || utf8proc_toupper(c) != c;
}

// Code points skipped while looking for a sigma's cased neighbours: marks, format characters,
// modifier letters and symbols, plus the listed punctuation.
bool is_case_ignorable(int32_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return c == '\'' || c == '.' || c == ':' || c == 0x00B7 || c == 0x2018 || c == 0x2019 ||
             c == 0x2024 || c == 0x2027;
  }
}

// Capital sigma at the end of a word lower-cases to the final form.
bool is_final_sigma(const CodePoints& cps, size_t i) {
  // Σ takes the final form only when the nearest non-ignorable code point before it is cased and
  // none after it is; in ΟΔΟΣ it follows Ο and ends the word, giving ς.
  bool before = false;
  for (size_t j = i; j-- > 0;) {
    if (is_case_ignorable(cps[j])) continue;
    before = is_cased(cps[j]);
    break;
  }
  if (!before) return false;
  for (size_t j = i + 1; j < cps.size(); ++j) {
    if (is_case_ignorable(cps[j])) continue;
    return !is_cased(cps[j]);
  }
  return true;
}

// Appends the full lower-case mapping of a word.
void append_lower(util::SecretText& out, std::string_view word) {
  CodePoints cps = code_points(word);
  for (size_t i = 0; i < cps.size(); ++i) {
    int32_t c = cps[i];
    if (c == 0x0130) {  // capital I with dot above: "i" and a combining dot
      put_utf8(out, 'i');
      put_utf8(out, 0x0307);
    } else if (c == 0x03A3 && is_final_sigma(cps, i)) {
      put_utf8(out, 0x03C2);
    } else {
      put_utf8(out, utf8proc_tolower(c));
    }
  }
}

// The NFKD form of a text; ASCII is its own form. Text that is not UTF-8 is
// kept as it stands.
util::SecretText nfkd(std::string_view text) {
  // Pure ASCII has no decompositions, so it is copied without calling utf8proc.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return util::secret_text(text);
  utf8proc_uint8_t* dst = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                        static_cast<utf8proc_ssize_t>(text.size()), &dst,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE |
                                                       UTF8PROC_COMPAT));
  if (n < 0) return util::secret_text(text);
  util::SecretText out(reinterpret_cast<char*>(dst), reinterpret_cast<char*>(dst) + n);
  // The utf8proc_map buffer holds phrase text, so it is wiped before it is freed.
  util::wipe(dst, static_cast<size_t>(n));
  std::free(dst);
  return out;
}

// The list index of a word, or -1.
int word_index(std::string_view w) {
  // Binary search, which relies on kEnglishWords being sorted; a word must match an entry exactly.
  auto it = std::lower_bound(kEnglishWords.begin(), kEnglishWords.end(), w);
  if (it == kEnglishWords.end() || *it != w) return -1;
  return static_cast<int>(it - kEnglishWords.begin());
}

bool valid_count(size_t n) { return n >= 12 && n <= 24 && n % 3 == 0; }

}  // namespace

util::Result<util::SecretText> normalize_phrase(std::string_view text) {
  util::SecretText canonical;
  canonical.reserve(text.size() + 8);
  std::vector<size_t> starts;
  // starts keeps each word's byte offset in canonical, because lower-casing can change word
  // lengths.
  for (std::string_view word : util::split_unicode_space(text)) {
    if (!canonical.empty()) canonical.push_back(' ');
    starts.push_back(canonical.size());
    append_lower(canonical, word);
  }
  const size_t count = starts.size();
  if (!valid_count(count))
    return util::fail(util::WalletError::invalid_seed_phrase(
        "expected 24 words (or 12/15/18/21), got " + std::to_string(count)));

  std::vector<int, util::WipingAllocator<int>> indexes;
  indexes.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // A word ends one byte before the next word's start, skipping the joining space; the last word
    // runs to the end.
    size_t end = i + 1 < count ? starts[i + 1] - 1 : canonical.size();
    std::string_view word(canonical.data() + starts[i], end - starts[i]);
    util::SecretText form = nfkd(word);
    int idx = word_index(util::view(form));
    if (idx < 0) {
      return util::fail(util::WalletError::invalid_seed_phrase(
          "mnemonic contains an unknown word: " + util::quote_outside(word)));
    }
    indexes.push_back(idx);
  }

  // 11 bits per word: the entropy, then a checksum of one bit per 32 bits of
  // entropy taken from the front of its SHA-256.
  const size_t total_bits = count * 11;
  // For 24 words: 264 bits, 8 checksum bits and 32 entropy bytes; for 12 words: 132 bits, 4
  // checksum bits and 16 entropy bytes.
  const size_t cs_bits = total_bits / 33;
  const size_t ent_bytes = (total_bits - cs_bits) / 8;
  util::SecretBytes bits((total_bits + 7) / 8, 0);
  for (size_t i = 0; i < count; ++i)
    for (size_t b = 0; b < 11; ++b)
      if ((indexes[i] >> (10 - b)) & 1) {
        size_t pos = i * 11 + b;
        bits[pos / 8] |= static_cast<uint8_t>(0x80 >> (pos % 8));
      }
  auto digest = util::sha256(std::span<const uint8_t>(bits.data(), ent_bytes));
  // For every accepted count the entropy fills whole bytes, so the checksum sits at the top of
  // bits[ent_bytes] and is compared with the top cs_bits of the digest.
  const uint8_t want = static_cast<uint8_t>(digest[0] >> (8 - cs_bits));
  const uint8_t have = static_cast<uint8_t>(bits[ent_bytes] >> (8 - cs_bits));
  util::wipe(digest);
  if (want != have)
    return util::fail(util::WalletError::invalid_seed_phrase("mnemonic has an invalid checksum"));
  // The lower-cased text is returned, not its NFKD form; bip39_seed applies NFKD itself.
  return canonical;
}

util::Status check_phrase(std::string_view text) {
  auto r = normalize_phrase(text);
  if (!r) return util::fail(std::move(r).error());
  return {};
}

Seed bip39_seed(std::string_view phrase, std::string_view passphrase) {
  util::SecretText password = nfkd(phrase);
  util::SecretText salt = util::secret_text("mnemonic");
  util::SecretText pass_form = nfkd(passphrase);
  salt.reserve(salt.size() + pass_form.size());
  salt.insert(salt.end(), pass_form.begin(), pass_form.end());
  Seed seed(kSeedLength, 0);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                    2048, EVP_sha512(), static_cast<int>(seed.size()), seed.data());
  return seed;
}

Seed seed_from_phrase(std::string_view phrase) { return bip39_seed(phrase, ""); }

}  // namespace keys
