// The wallet file: sealing, opening, the envelope's forms and the order of
// its checks.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "storage/atomic_write.hpp"
#include "storage/base64.hpp"
#include "storage/crypto.hpp"
#include "storage/wallet_file.hpp"
#include "support/vectors.hpp"
#include "support/files.hpp"
#include "print.hpp"

namespace fs = std::filesystem;
using chainspec::Network;
using nlohmann::ordered_json;
using storage::bytes_of;
using util::ErrorKind;
using util::WalletError;

namespace {

using testsupport::file_bytes;

constexpr std::string_view kPass = "correct horse";
constexpr std::string_view kPlain = R"({"network":"Testnet","next_external":0})";

// The cheapest parameters a file may carry: keeps the many cases fast.
std::string cheap_file(Network net = Network::Testnet, std::string_view plain = kPlain) {
  // 8192 KiB, 1 pass and 1 lane. ChecksComeInTheirOrder shows 8191 KiB refused as too weak, so
  // 8192 KiB is the lowest memory cost accepted.
  auto t = storage::seal_wallet_text(net, bytes_of(kPass), bytes_of(plain), 8192, 1, 1);
  EXPECT_TRUE(t);
  return *t;
}

// The default passphrase matches the one cheap_file seals with.
util::Result<storage::OpenedFile> open_text(std::string_view text, std::string_view pass = kPass) {
  return storage::open_wallet_text(text, bytes_of(pass));
}

std::string plain_of(const storage::OpenedFile& f) { return {f.plaintext.begin(), f.plaintext.end()}; }

// For example, b64(16, x) gives 24 characters ending in "==", the form of a salt, and b64(24, x)
// gives 32 characters with no padding, the form of a nonce.
std::string b64(size_t n, uint8_t fill) { return storage::base64_encode(std::vector<uint8_t>(n, fill)); }

// Edits one value of a file's envelope and writes it back indented.
std::string edited(const std::string& text, const std::function<void(ordered_json&)>& f) {
  // ordered_json keeps the members in their order, so the rewritten text differs from the original
  // only in the edit and in its spacing.
  auto j = ordered_json::parse(text);
  f(j);
  return j.dump(2);
}

// Seals by hand with a chosen version, as an older program would have.
std::string sealed_with_version(uint32_t version, std::string_view plain) {
  // Builds the header by hand and seals with the same steps the program uses: derive the key from
  // the kdf section, then seal with header_json as associated data. This lets the version be any
  // value.
  storage::FileRepr f;
  f.header = {std::string(storage::kWalletFormat), version, Network::Regtest,
              {"argon2id", 8192, 1, 1, b64(16, 7)}, b64(24, 9)};
  auto key = storage::derive_key(bytes_of(kPass), f.header.kdf);
  EXPECT_TRUE(key);
  std::vector<uint8_t> buf(plain.begin(), plain.end());
  // 16 bytes of room for the tag.
  buf.resize(plain.size() + 16);
  const auto nonce = *storage::base64_decode(f.header.nonce);
  // The associated data is the compact JSON of the header, so any change to a header value breaks
  // the tag.
  const std::string ad = storage::header_json(f.header);
  EXPECT_TRUE(storage::aead_seal_in_place(buf, bytes_of(ad), std::span<const uint8_t, 24>(nonce.data(), 24),
                                          std::span<const uint8_t, 32>(key->data(), 32)));
  f.ciphertext = storage::base64_encode(buf);
  return f.write();
}

}  // namespace

// This path uses the standard parameters, which the checks below read back: 65536 KiB, 3 passes
// and 1 lane.
TEST(WalletFile, WriteThenOpenWithStandardParameters) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "w" / "testnet.wallet";
  const std::string plain(5000, 'x');
  ASSERT_TRUE(storage::write_wallet_file(path, Network::Mainnet, bytes_of(kPass), bytes_of(plain)));
  const std::string first = testsupport::read_file(path);
  ASSERT_TRUE(storage::write_wallet_file(path, Network::Mainnet, bytes_of(kPass), bytes_of(plain)));
  const std::string second = testsupport::read_file(path);

  // Fresh salt, nonce and ciphertext at every save; both open the same.
  auto a = ordered_json::parse(first), b = ordered_json::parse(second);
  EXPECT_NE(a["kdf"]["salt"], b["kdf"]["salt"]);
  EXPECT_NE(a["nonce"], b["nonce"]);
  EXPECT_NE(a["ciphertext"], b["ciphertext"]);
  EXPECT_EQ(a["kdf"]["m_cost_kib"], 65536);
  EXPECT_EQ(a["kdf"]["t_cost"], 3);
  EXPECT_EQ(a["kdf"]["p_cost"], 1);

  auto opened = storage::open_wallet_file(path, bytes_of(kPass));
  ASSERT_TRUE(opened) << opened.error().message();
  // A fresh save always carries version 2.
  EXPECT_EQ(opened->version, 2u);
  EXPECT_EQ(opened->network, Network::Mainnet);
  EXPECT_EQ(plain_of(*opened), plain);
  EXPECT_TRUE(storage::open_wallet_text(first, bytes_of(kPass)));

  // Differs from the passphrase in its last letter only.
  auto wrong = storage::open_wallet_file(path, bytes_of("correct horsf"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), WalletError::wrong_passphrase());

  // Only the wallet file remains in its directory; no temporary file is left.
  const std::vector<fs::path> left{fs::directory_iterator(path.parent_path()), fs::directory_iterator()};
  EXPECT_EQ(left.size(), 1u);
}

// The salt is 16 bytes, which gives 22 base64 characters plus "=="; the nonce is 24 bytes, which
// gives 32 characters.
TEST(WalletFile, TextHasTheFixedIndentedLayout) {
  const std::string text = cheap_file(Network::Regtest);
  const std::regex layout(
      "\\{\n"
      "  \"format\": \"vozador-ezoraz\",\n"
      "  \"version\": 2,\n"
      "  \"network\": \"Regtest\",\n"
      "  \"kdf\": \\{\n"
      "    \"alg\": \"argon2id\",\n"
      "    \"m_cost_kib\": 8192,\n"
      "    \"t_cost\": 1,\n"
      "    \"p_cost\": 1,\n"
      "    \"salt\": \"[A-Za-z0-9+/]{22}==\"\n"
      "  \\},\n"
      "  \"nonce\": \"[A-Za-z0-9+/]{32}\",\n"
      "  \"ciphertext\": \"[A-Za-z0-9+/=]+\"\n"
      "\\}");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  // The ciphertext is the plaintext plus the 16-byte tag.
  auto ct = storage::base64_decode(ordered_json::parse(text)["ciphertext"].get<std::string>());
  // 40 plaintext bytes plus the 16-byte tag give 56 bytes.
  EXPECT_EQ(ct->size(), kPlain.size() + 16);
}

// The members are written compactly in a fixed order. The salt and nonce lengths are fixed, so
// every header with the standard parameters is 202 bytes long.
TEST(WalletFile, HeaderJsonIsCompactAnd202BytesForStandardFiles) {
  storage::FileHeader h{"vozador-ezoraz", 2, Network::Mainnet, {"argon2id", 65536, 3, 1, b64(16, 1)}, b64(24, 2)};
  const std::string ad = storage::header_json(h);
  EXPECT_EQ(ad,
            "{\"format\":\"vozador-ezoraz\",\"version\":2,\"network\":\"Mainnet\",\"kdf\":{\"alg\":\"argon2id\","
            "\"m_cost_kib\":65536,\"t_cost\":3,\"p_cost\":1,\"salt\":\"" +
                b64(16, 1) + "\"},\"nonce\":\"" + b64(24, 2) + "\"}");
  EXPECT_EQ(ad.size(), 202u);
  // Texts are escaped as the record writer escapes them.
  h.kdf.alg = "a\"b\\c\x01";
  EXPECT_NE(storage::header_json(h).find(R"("alg":"a\"b\\c\u0001")"), std::string::npos);
}

// The associated data is rebuilt from the parsed values, so each form opens: any spacing, any
// member order, unknown members, kdf as an array in field order, and the network as an object
// whose single key maps to null.
TEST(WalletFile, OtherSpacingKeyOrderAndExtraMembersStillOpen) {
  const std::string text = cheap_file();
  const auto j = ordered_json::parse(text);
  ordered_json reordered;
  reordered["ciphertext"] = j["ciphertext"];
  reordered["extra"] = {{"nested", {1, 2, 3}}};
  reordered["nonce"] = j["nonce"];
  ordered_json kdf;
  kdf["salt"] = j["kdf"]["salt"];
  kdf["unknown"] = nullptr;
  for (auto k : {"p_cost", "t_cost", "m_cost_kib", "alg"}) kdf[k] = j["kdf"][k];
  reordered["kdf"] = kdf;
  reordered["network"] = j["network"];
  reordered["version"] = j["version"];
  reordered["format"] = j["format"];

  ordered_json kdf_array = j;
  kdf_array["kdf"] = {j["kdf"]["alg"], j["kdf"]["m_cost_kib"], j["kdf"]["t_cost"], j["kdf"]["p_cost"],
                      j["kdf"]["salt"]};
  ordered_json network_object = j;
  network_object["network"] = {{"Testnet", nullptr}};

  // The forms are: compact, indented by 7, wrapped in CR, tab, space and newline, reordered with
  // extra members, kdf as an array, and the network as an object.
  const std::string forms[] = {j.dump(), j.dump(7), "\r\n\t " + j.dump(1) + " \n", reordered.dump(3),
                               kdf_array.dump(), network_object.dump(2)};
  for (const auto& form : forms) {
    auto r = open_text(form);
    ASSERT_TRUE(r) << r.error().message() << "\n" << form;
    EXPECT_EQ(plain_of(*r), kPlain);
  }
}

// Each edit touches something the key or the tag depends on, so each one must end in the same
// wrong_passphrase error rather than a format error.
TEST(WalletFile, ChangedHeaderValueOrCiphertextGivesWrongPassphrase) {
  const std::string text = cheap_file();
  const std::function<void(ordered_json&)> edits[] = {
      [](ordered_json& j) { j["network"] = "Regtest"; },
      [](ordered_json& j) { j["version"] = 1; },
      [](ordered_json& j) { j["kdf"]["m_cost_kib"] = 8200; },
      [](ordered_json& j) { j["kdf"]["t_cost"] = 2; },
      [](ordered_json& j) { j["kdf"]["p_cost"] = 2; },
      [](ordered_json& j) { j["kdf"]["salt"] = b64(16, 0x55); },
      [](ordered_json& j) { j["nonce"] = b64(24, 0x55); },
      [](ordered_json& j) {
        auto ct = *storage::base64_decode(j["ciphertext"].get<std::string>());
        ct[3] ^= 0x80;
        j["ciphertext"] = storage::base64_encode(ct);
      },
      [](ordered_json& j) {  // cut to less than the tag
        // 15 bytes is shorter than the 16-byte tag, yet the result is still wrong_passphrase
        // rather than corrupt.
        j["ciphertext"] = b64(15, 0);
      },
      [](ordered_json& j) {  // the tag alone, its last byte cut off the end
        // Dropping the last byte leaves kPlain.size() + 15 bytes with a broken tag.
        auto ct = *storage::base64_decode(j["ciphertext"].get<std::string>());
        ct.pop_back();
        j["ciphertext"] = storage::base64_encode(ct);
      },
  };
  for (size_t i = 0; i < std::size(edits); ++i) {
    auto r = open_text(edited(text, edits[i]));
    ASSERT_FALSE(r) << "edit " << i;
    EXPECT_EQ(r.error(), WalletError::wrong_passphrase()) << "edit " << i << ": " << r.error().message();
  }
}

TEST(WalletFile, VersionOneFileOpensAndReportsItsVersion) {
  auto r = open_text(sealed_with_version(1, kPlain));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->version, 1u);
  EXPECT_EQ(r->network, Network::Regtest);
  EXPECT_EQ(plain_of(*r), kPlain);
  // The version is part of the associated data.
  auto v2 = open_text(edited(sealed_with_version(1, kPlain), [](ordered_json& j) { j["version"] = 2; }));
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().kind, ErrorKind::WrongPassphrase);
}

TEST(WalletFile, ChecksComeInTheirOrder) {
  const std::string text = cheap_file();
  struct Row {
    std::function<void(ordered_json&)> edit;
    WalletError want;
  };
  // Most rows cause two faults, and the expected error names the one checked first. Field presence
  // is checked while reading, then format, version, nonce, ciphertext, kdf name, the weakness
  // floor, the salt, and last the Argon2 library's own checks. With 8192 KiB, 1025 lanes need 1025
  // × 8 = 8200 KiB, so the memory is too small.
  const Row rows[] = {
      {[](ordered_json& j) { j.erase("format"); j.erase("ciphertext"); },
       WalletError::corrupt("missing field `ciphertext` at line 12 column 1")},
      {[](ordered_json& j) { j.erase("nonce"); }, WalletError::corrupt("missing field `nonce` at line 13 column 1")},
      {[](ordered_json& j) { j["format"] = "other"; j["version"] = 3; },
       WalletError::corrupt("not a vozador-ezoraz file")},
      {[](ordered_json& j) { j["version"] = 0; }, WalletError::unsupported_version(0)},
      {[](ordered_json& j) { j["version"] = 3; j["nonce"] = "!"; }, WalletError::unsupported_version(3)},
      {[](ordered_json& j) { j["nonce"] = b64(23, 1); }, storage::err_bad_nonce()},
      {[](ordered_json& j) { j["nonce"] = b64(25, 1); }, storage::err_bad_nonce()},
      {[](ordered_json& j) { j["nonce"] = "not base64"; j["ciphertext"] = "nor this"; }, storage::err_bad_nonce()},
      {[](ordered_json& j) { j["ciphertext"] = "AAA"; }, storage::err_bad_ciphertext()},
      {[](ordered_json& j) { j["ciphertext"] = "AB=="; }, storage::err_bad_ciphertext()},  // unused bits set
      {[](ordered_json& j) { j["kdf"]["alg"] = "Argon2id"; }, WalletError::corrupt("unknown kdf Argon2id")},
      {[](ordered_json& j) { j["kdf"]["m_cost_kib"] = 8191; }, WalletError::corrupt("kdf parameters too weak")},
      {[](ordered_json& j) { j["kdf"]["t_cost"] = 0; j["kdf"]["salt"] = "?"; },
       WalletError::corrupt("kdf parameters too weak")},
      {[](ordered_json& j) { j["kdf"]["salt"] = "c2FsdA="; }, WalletError::corrupt("bad salt")},
      {[](ordered_json& j) { j["kdf"]["p_cost"] = 1025; }, WalletError::corrupt("memory cost is too small")},
      {[](ordered_json& j) { j["kdf"]["p_cost"] = 0; }, WalletError::corrupt("not enough threads")},
      {[](ordered_json& j) { j["kdf"]["m_cost_kib"] = 134217728; j["kdf"]["p_cost"] = 16777216; },
       WalletError::corrupt("too many threads")},
      {[](ordered_json& j) { j["kdf"]["salt"] = b64(7, 1); }, WalletError::internal("salt is too short")},
  };
  // Each edited file must be refused with exactly that row's error.
  for (size_t i = 0; i < std::size(rows); ++i) {
    auto r = open_text(edited(text, rows[i].edit));
    ASSERT_FALSE(r) << "row " << i;
    EXPECT_EQ(r.error(), rows[i].want) << "row " << i << ": " << r.error().message();
  }
}

TEST(WalletFile, HugeMemoryDemandIsRefusedAsCorruptBeforeAnyAllocation) {
  const std::string text = cheap_file();
  // The first value is the largest u32; the second is the first value above the allowed bound.
  // Both must be refused by the check, before Argon2 is asked for the memory.
  for (uint32_t m : {uint32_t{4294967295u}, storage::max_kdf_memory_kib() + 1}) {
    auto r = open_text(edited(text, [m](ordered_json& j) { j["kdf"]["m_cost_kib"] = m; }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), WalletError::corrupt("kdf memory cost too large"));
  }
  // Every value this program writes stays accepted.
  EXPECT_GE(storage::max_kdf_memory_kib(), storage::KdfParams::kMemoryKib);
}

TEST(WalletFile, KdfBoundaries) {
  const auto pass = bytes_of(kPass);
  // 8192 KiB passes the weakness check; 1024 lanes fit in it, 8-byte salts work.
  EXPECT_TRUE(storage::derive_key(pass, {"argon2id", 8192, 1, 1024, b64(16, 1)}));
  EXPECT_TRUE(storage::derive_key(pass, {"argon2id", 8192, 1, 1, b64(8, 1)}));
  // The empty passphrase derives a key like any other.
  auto k1 = storage::derive_key({}, {"argon2id", 8192, 1, 1, b64(16, 1)});
  auto k2 = storage::derive_key(pass, {"argon2id", 8192, 1, 1, b64(16, 1)});
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(k1->size(), 32u);
  EXPECT_NE(*k1, *k2);
}

TEST(WalletFile, MalformedEnvelopesAreCorruptWithReaderMessages) {
  const std::string text = cheap_file();
  const std::pair<std::string, std::string> rows[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid type: sequence, expected struct FileRepr at line 1 column 1"},
      {"{\"ciphertext\": 5}", "invalid type: integer `5`, expected a string at line 1 column 16"},
      {text + "x", "trailing characters at line 14 column 2"},
      {text.substr(0, text.size() - 1), "EOF while parsing an object at line 14 column 0"},
  };
  for (const auto& [in, want] : rows) {
    auto r = open_text(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error(), WalletError::corrupt(want)) << r.error().message();
  }
  // Refused as corrupt: a lower-case variant; a network object with a non-null value; versions
  // outside u32, negative, floating or quoted; a kdf array missing the salt; a kdf object without
  // a salt; a top-level array with too few elements.
  const std::function<void(ordered_json&)> edits[] = {
      [](ordered_json& j) { j["network"] = "testnet"; },
      [](ordered_json& j) { j["network"] = {{"Testnet", 1}}; },
      [](ordered_json& j) { j["version"] = 4294967296; },
      [](ordered_json& j) { j["version"] = -1; },
      [](ordered_json& j) { j["version"] = 2.0; },
      [](ordered_json& j) { j["version"] = "2"; },
      [](ordered_json& j) { j["kdf"] = {"argon2id", 8192, 1, 1}; },
      [](ordered_json& j) { j["kdf"].erase("salt"); },
      [](ordered_json& j) { j = ordered_json::array({j["format"], j["version"]}); },
  };
  for (size_t i = 0; i < std::size(edits); ++i) {
    auto r = open_text(edited(text, edits[i]));
    ASSERT_FALSE(r) << "edit " << i;
    EXPECT_EQ(r.error().kind, ErrorKind::CorruptWalletFile) << "edit " << i;
  }
  // A member given twice is refused even with the same value.
  std::string twice = text;
  // Position 2 is just after "{\n", so a second version member goes in before the original, with
  // the same value.
  twice.insert(2, "\"version\": 2,\n  ");
  auto r = open_text(twice);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("duplicate field `version`")) << r.error().text;
  // Nesting deeper than 127 levels in an ignored member.
  std::string deep = text;
  // The top-level object is one level; 127 arrays make 128 levels, which is refused, and 126
  // arrays make 127, which opens.
  deep.insert(2, "\"x\": " + std::string(127, '[') + std::string(127, ']') + ",");
  r = open_text(deep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("recursion limit exceeded")) << r.error().text;
  deep = text;
  deep.insert(2, "\"x\": " + std::string(126, '[') + std::string(126, ']') + ",");
  EXPECT_TRUE(open_text(deep));
}

TEST(WalletFile, MissingFileAndUnreadablePath) {
  testsupport::TempDir dir;
  const fs::path missing = dir.path() / "none.wallet";
  auto r = storage::open_wallet_file(missing, bytes_of(kPass));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WalletError::file_not_found(missing.native()));
  // A directory exists but cannot be read as a file, so the error is an Io error rather than not
  // found.
  r = storage::open_wallet_file(dir.path(), bytes_of(kPass));  // a directory
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
}

// Runs `body` in a child process whose data segment (heap and private
// mappings) is limited to `bytes`, so that the wallet file's bound is small;
// the child exits with what `body` returns, 0 for success, after printing
// what went wrong.
[[noreturn]] void run_limited(uint64_t bytes, const std::function<int()>& body) {
  // Both the soft and the hard data limit are set. It runs in the child made by EXPECT_EXIT, so
  // the test process itself keeps its limits. If the limit cannot be set, the child exits with 3.
  struct rlimit r{};
  r.rlim_cur = r.rlim_max = bytes;
  if (::setrlimit(RLIMIT_DATA, &r) != 0) std::exit(3);
  std::exit(body());
}

void under_data_limit(uint64_t bytes, const std::function<int()>& body) {
  // The empty pattern accepts any standard error output. The only requirement is exit code 0,
  // which body returns when all of its checks pass.
  EXPECT_EXIT(run_limited(bytes, body), ::testing::ExitedWithCode(0), "");
}

// A failed check inside a child: printed, and the child's exit status.
int failed(const std::string& what) {
  // Prints to standard error, which EXPECT_EXIT shows in its failure report.
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

TEST(WalletFile, WhatIsNoRegularFileOrTooLargeIsRefusedBeforeReading) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under the child's data limit";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's own allocator runs out of memory under the child's data limit";
#endif
  under_data_limit(uint64_t{1} << 30, [] {
    testsupport::TempDir dir;
    const uint64_t bound = storage::max_wallet_file_bytes();
    // Under a 1 GiB limit the bound must stay at or below 128 MiB, so that reading a file at the
    // bound fits in the child.
    if (bound > (uint64_t{128} << 20)) return failed("bound " + std::to_string(bound) + " under a 1 GiB limit");
    const fs::path fifo = dir.path() / "fifo.wallet";
    // Opening a FIFO for reading would block until a writer appears.
    if (::mkfifo(fifo.c_str(), 0600) != 0) return failed("mkfifo");
    // Sparse files: nothing is stored, so only a read would cost anything.
    auto sparse = [&](const std::string& name, off_t size) {
      const fs::path p = dir.path() / name;
      std::ofstream(p).close();
      if (::truncate(p.c_str(), size) != 0) std::exit(failed("truncate"));
      return p;
    };
    const fs::path huge = sparse("huge.wallet", off_t{100} << 30);
    const fs::path just_over = sparse("over.wallet", static_cast<off_t>(bound) + 1);
    const fs::path at_bound = sparse("bound.wallet", static_cast<off_t>(bound));
    // The message gives the bound in whole MiB, bound >> 20.
    const std::string too_large = ": larger than " + std::to_string(bound >> 20) + " MiB, no wallet file";

    const std::pair<fs::path, std::string> rows[] = {
        {fifo, fifo.native() + ": not a regular file"},  // would wait for a writer forever
        {"/dev/zero", "/dev/zero: not a regular file"},  // endless
        {dir.path(), dir.path().native() + ": not a regular file"},
        {huge, huge.native() + too_large},
        {just_over, just_over.native() + too_large},
    };
    // Each path must be refused with exactly this Io text. A refusal of this kind can only come
    // from checks made before the file is read.
    for (const auto& [path, text] : rows) {
      auto r = storage::open_wallet_file(path, bytes_of(kPass));
      if (r) return failed(path.native() + " was opened");
      if (r.error() != WalletError::io(text)) return failed(r.error().message());
    }
    // A file of exactly the bound is read; its zeros are no JSON.
    auto r = storage::open_wallet_file(at_bound, bytes_of(kPass));
    // A file of exactly the bound is read, and its zeros then fail as corrupt JSON. This shows the
    // size check refuses only sizes above the bound.
    if (r || r.error().kind != ErrorKind::CorruptWalletFile) return failed("the file at the bound was not read");
    return 0;
  });
}

// What a save writes, an open reads back: a file that would exceed the
// bound is refused before anything is written, and the file just below it
// is written and opens.
TEST(WalletFile, SaveRefusesWhatOpenWouldRefuseAndKeepsTheOldFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under the child's data limit";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's own allocator runs out of memory under the child's data limit";
#endif
  under_data_limit(uint64_t{512} << 20, [] {
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "w.wallet";
    const uint64_t bound = storage::max_wallet_file_bytes();
    // Under a 512 MiB limit the bound must be at or below 64 MiB.
    if (bound > (uint64_t{64} << 20)) return failed("bound " + std::to_string(bound) + " under a 512 MiB limit");
    if (auto w = storage::write_wallet_file(path, Network::Testnet, bytes_of(kPass), bytes_of(kPlain)); !w)
      return failed(w.error().message());
    const std::string before = file_bytes(path);

    // The plaintext alone is as large as the bound: its base64 is larger.
    std::string big = R"({"x":")" + std::string(bound, 'a') + R"("})";
    auto refused = storage::write_wallet_file(path, Network::Testnet, bytes_of(kPass), bytes_of(big));
    if (refused) return failed("a file larger than the bound was written");
    // The base64 of plaintext plus tag is ceil((n + 16) / 3) × 4 characters. With a 32 MiB bound,
    // n is 33554440, which gives 44739276 characters; rounded up to whole MiB, the message says
    // 43.
    const uint64_t sealed_text = (big.size() + 16 + 2) / 3 * 4;  // base64 of plaintext and tag
    const std::string want = "the wallet would take " + std::to_string((sealed_text + (1 << 20) - 1) >> 20) +
                             " MiB, larger than the " + std::to_string(bound >> 20) +
                             " MiB a wallet file may have on this computer; the file was left as it was";
    if (refused.error().kind != ErrorKind::Io || !refused.error().text.ends_with(want))
      return failed(refused.error().message() + " <> " + want);
    // A refused save leaves the old bytes untouched and leaves no temporary file in the directory.
    if (file_bytes(path) != before) return failed("the old file was changed");
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename() != "w.wallet") return failed("left behind: " + e.path().native());
    auto old = storage::open_wallet_file(path, bytes_of(kPass));
    if (!old || plain_of(*old) != kPlain) return failed("the old file does not open");

    // Just below the bound: written, and opened again.
    big = R"({"x":")" + std::string(bound / 4 * 3 - 4096, 'a') + R"("})";
    if (auto w = storage::write_wallet_file(path, Network::Testnet, bytes_of(kPass), bytes_of(big)); !w)
      return failed(w.error().message());
    if (fs::file_size(path) > bound) return failed("written beyond the bound");
    auto opened = storage::open_wallet_file(path, bytes_of(kPass));
    if (!opened) return failed(opened.error().message());
    if (plain_of(*opened) != big) return failed("another plaintext came back");
    return 0;
  });
}

TEST(WalletFile, FileBoundIsASixteenthOfTheTightestMemoryLimit) {
  using L = storage::MemoryLimits;
  constexpr uint64_t kMiB = uint64_t{1} << 20, kGiB = kMiB << 10;
  // The bound is 1/16 of the smallest known limit, rounded down to whole MiB and never below 1
  // MiB; when nothing is known, the fallback applies. For example, 100 MiB + 5 gives 6.25 MiB,
  // rounded down to 6; 4 MiB gives 256 KiB, raised to 1 MiB.
  const std::pair<L, uint64_t> rows[] = {
      {L{}, storage::kFallbackMaxWalletFileBytes},  // nothing known
      {L{.physical = 24 * kGiB}, 1536 * kMiB},
      {L{.physical = 24 * kGiB, .cgroup = 4 * kGiB}, 256 * kMiB},
      {L{.physical = 24 * kGiB, .address_space = 1 * kGiB, .data = 2 * kGiB}, 64 * kMiB},
      {L{.data = 100 * kMiB + 5}, 6 * kMiB},  // whole MiB, rounded down
      {L{.physical = 4 * kMiB}, kMiB},        // never below one MiB
  };
  for (const auto& [limits, want] : rows) EXPECT_EQ(storage::max_wallet_file_bytes(limits), want) << want;
}

TEST(WalletFile, QuotedFileValuesAreBoundedAndCleaned) {
  const std::string text = cheap_file();
  // The network value would put an escape sequence on the terminal; the
  // kdf name would make a megabyte message.
  auto r = open_text(edited(text, [](ordered_json& j) { j["network"] = "\x1b[2J\x1b]0;pwned\x07Testnet"; }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::CorruptWalletFile);
  EXPECT_TRUE(r.error().text.starts_with("unknown variant `[2J]0;pwnedTestnet`, expected one of")) << r.error().text;

  // A 1 MiB kdf name is cut to 200 characters, followed by an ellipsis.
  r = open_text(edited(text, [](ordered_json& j) { j["kdf"]["alg"] = std::string(1 << 20, 'a'); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WalletError::corrupt("unknown kdf " + std::string(200, 'a') + "\u2026"));

  r = open_text(edited(text, [](ordered_json& j) { j["version"] = std::string(1 << 20, '\x1b'); }));
  ASSERT_FALSE(r);
  EXPECT_LT(r.error().text.size(), 1500u);
  EXPECT_TRUE(r.error().text.starts_with("invalid type: string \"\\u{1b}\\u{1b}")) << r.error().text.substr(0, 100);
  EXPECT_NE(r.error().text.find("\u2026\", expected u32"), std::string::npos) << r.error().text.substr(0, 300);
}
