// The Sapling proving parameters: found by digest, downloaded, stored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "rpc/sapling_params.hpp"
#include "support/sapling_params.hpp"
#include "support/vectors.hpp"
#include "testnode/test_node.hpp"

namespace fs = std::filesystem;
using util::ErrorKind;

namespace {

// Copies the characters of a text as bytes, for comparison with loaded file contents.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Creates missing parent folders first; the file is written in binary mode.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The octet-stream Content-Type is added after any given headers.
testnode::HttpAnswer file_answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> h = {}) {
  testnode::HttpAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(h);
  a.headers.emplace_back("Content-Type", "application/octet-stream");
  return a;
}

TEST(Blake2b, Digest) {
  // The BLAKE2b digest of empty input: 128 hex characters for the 64-byte output.
  EXPECT_EQ(sapling::blake2b_hex({}),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
}

class Params : public ::testing::Test {
 protected:
  // The digests are computed from the literal texts, so a file containing exactly "spend" or
  // "output" passes the check. The folders are searched in the listed order, and the last one is
  // also where downloads go, so a downloaded copy is found on the next load.
  void SetUp() override {
    node.start();
    source.spend_digest = sapling::blake2b_hex(bytes("spend"));
    source.output_digest = sapling::blake2b_hex(bytes("output"));
    source.dirs = {tmp.path() / "a", tmp.path() / "b", tmp.path() / "store"};
    source.download_dir = tmp.path() / "store";
    source.endpoint = node.url();
  }
  testsupport::TempDir tmp;
  testnode::TestNode node;
  sapling::ParamsSource source;
};

// Folder a holds a good spend file but a damaged output file, so the output comes from b. Nothing
// is downloaded.
TEST_F(Params, FoundOnDiskFirstGoodCopyWins) {
  put(tmp.path() / "a" / "sapling-spend.params", "spend");
  put(tmp.path() / "a" / "sapling-output.params", "outpu7");  // damaged
  put(tmp.path() / "b" / "sapling-output.params", "output");
  fs::create_directories(tmp.path() / "a" / "sapling-output.params.d");
  auto r = sapling::load_params(source);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->spend, bytes("spend"));
  EXPECT_EQ(r->output, bytes("output"));
  EXPECT_EQ(node.request_count(), 0u);
  EXPECT_TRUE(fs::exists(tmp.path() / "a" / "sapling-output.params")) << "a bad copy is left alone";
  // An unreadable candidate (a folder by that name) is passed over too.
  fs::remove(tmp.path() / "a" / "sapling-spend.params");
  // A folder at the spend path in a cannot be read as a file, so the search moves on to b.
  fs::create_directories(tmp.path() / "a" / "sapling-spend.params");
  put(tmp.path() / "b" / "sapling-spend.params", "spend");
  EXPECT_EQ(sapling::find_params_file("sapling-spend.params", source.spend_digest, source.dirs), bytes("spend"));
}

TEST_F(Params, DownloadedStoredAndFoundAgain) {
  node.serve_get("/sapling-spend.params", file_answer(200, "spend"));
  node.serve_get("/sapling-output.params", file_answer(200, "output"));
  auto r = sapling::load_params(source);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->spend, bytes("spend"));
  EXPECT_EQ(testsupport::read_file(tmp.path() / "store" / "sapling-output.params"), "output");
  // One request per file; the second load below adds none.
  EXPECT_EQ(node.request_count(), 2u);

  auto again = sapling::load_params(source);
  ASSERT_TRUE(again);
  EXPECT_EQ(node.request_count(), 2u) << "the stored copies are found without a download";
}

// Each refusal fails on the spend file, leaving the output file unrequested and nothing written.
// The size in the digest message is the body length: "0123456789" is 10 bytes.
TEST_F(Params, DownloadRefusals) {
  const std::string url = node.url() + "/sapling-spend.params";
  struct Row {
    const char* name;
    testnode::HttpAnswer answer;
    std::string want;  // prefix of the text
  };
  const std::vector<Row> rows = {
      {"wrong digest", file_answer(200, "0123456789"),
       "sapling-spend.params from " + url + " failed its BLAKE2b check (10 bytes); not used"},
      {"missing", file_answer(404, "nope"), "downloading " + url + ": HTTP 404"},
      {"redirect to http", file_answer(302, "", {{"Location", node.url() + "/elsewhere"}}), "downloading " + url + ": "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the previous row's requests so the count below covers this row only.
    node.clear_requests();
    node.serve_get("/sapling-spend.params", row.answer);
    node.serve_get("/elsewhere", file_answer(200, "spend"));
    auto r = sapling::load_params(source);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::ParamsDownload);
    EXPECT_TRUE(r.error().text.starts_with(row.want)) << r.error().text;
    EXPECT_EQ(node.request_count(), 1u) << "the output file is not sought after the spend file failed";
    EXPECT_FALSE(fs::exists(tmp.path() / "store" / "sapling-spend.params")) << "nothing is written";
  }
  EXPECT_EQ(util::WalletError::params_download("x").message(), "could not get the Sapling parameters: x");
}

TEST_F(Params, NoDataDirectory) {
  // Without a download folder, a file that is absent from every search folder cannot be stored, so
  // loading fails.
  source.download_dir.reset();
  auto r = sapling::load_params(source);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), util::WalletError::params_download("no data directory to store the parameters in"));

  const char* home = std::getenv("HOME");
  const char* data = std::getenv("XDG_DATA_HOME");
  std::string h = home ? home : "", d = data ? data : "";
  unsetenv("HOME");
  // An unset HOME and a relative XDG_DATA_HOME leave no usable data folder.
  setenv("XDG_DATA_HOME", "relative", 1);
  auto dl = sapling::download_params("sapling-spend.params", source.spend_digest);
  EXPECT_TRUE(sapling::params_dirs().size() <= 2u);  // only the executable's folders
  // The environment is restored before the assertions below, so a failing assertion cannot leave
  // it changed for later tests.
  if (home) setenv("HOME", h.c_str(), 1);
  if (data) setenv("XDG_DATA_HOME", d.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
  ASSERT_FALSE(dl);
  EXPECT_EQ(dl.error().text, "no data directory to store the parameters in");
}

// With both variables set there are four folders: one under HOME, one under XDG_DATA_HOME, then a
// folder and its params subfolder.
TEST(ParamsDirs, KnownFolders) {
  const char* home = std::getenv("HOME");
  const char* data = std::getenv("XDG_DATA_HOME");
  std::string h = home ? home : "", d = data ? data : "";
  setenv("HOME", "/home/alice", 1);
  setenv("XDG_DATA_HOME", "/data", 1);
  auto dirs = sapling::params_dirs();
  // Restores the variables before asserting, so a failure cannot leak them into other tests.
  if (home) setenv("HOME", h.c_str(), 1);
  else unsetenv("HOME");
  if (data) setenv("XDG_DATA_HOME", d.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
  ASSERT_EQ(dirs.size(), 4u);
  EXPECT_EQ(dirs[0], fs::path("/home/alice/.zcash-params"));
  EXPECT_EQ(dirs[1], fs::path("/data/vozador-ezoraz/params"));
  EXPECT_EQ(dirs[3], dirs[2] / "params");
}

TEST(Prover, RefusesBytesThatAreNoParameters) {
  // Short texts are not valid parameter bytes, so building a prover fails as Internal.
  auto r = sapling::prover_from_bytes(bytes("spend"), bytes("output"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Internal);
}

// Loads the real parameter files when they are cached on this machine
// (VE_SAPLING_PARAMS_DIR, the cache folder scripts/fetch-params.sh fills, or
// ~/.zcash-params).
TEST(Prover, LoadsTheRealParameters) {
  // Skipped unless cached parameter files are found.
  if (!testsupport::cached_prover()) GTEST_SKIP() << "Sapling parameters not cached; run scripts/fetch-params.sh";
}

}  // namespace
