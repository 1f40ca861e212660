// The JSON texts of `status` and `viewing-key --json`: layout, key order,
// nulls and the form of the verification progress.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "bin/vozador-ezoraz/json_render.hpp"

namespace {

TEST(StatusJson, EveryKeyInOrderWithHealth) {
  rpc::NodeStatus s;
  s.reachable = true;
  s.chain = "test";
  s.network_matches = true;
  s.blocks = 120;
  s.best_block_hash = "00ab";
  s.verification_progress = 0.25;
  s.peers = 3;
  s.synced = true;
  s.mode = records::NodeMode::Custom;
  s.health = rpc::NodeHealth{.height = 120, .peers = std::nullopt, .synced = false, .network_height = 121};
  // The nested health object is indented one more level, and its absent peers renders as null
  // inside it rather than dropping the key.
  EXPECT_EQ(cli::status_json(s),
            "{\n"
            "  \"reachable\": true,\n"
            "  \"chain\": \"test\",\n"
            "  \"network_matches\": true,\n"
            "  \"blocks\": 120,\n"
            "  \"best_block_hash\": \"00ab\",\n"
            "  \"verification_progress\": 0.25,\n"
            "  \"peers\": 3,\n"
            "  \"synced\": true,\n"
            "  \"error\": null,\n"
            "  \"mode\": \"Custom\",\n"
            "  \"health\": {\n"
            "    \"height\": 120,\n"
            "    \"peers\": null,\n"
            "    \"synced\": false,\n"
            "    \"network_height\": 121\n"
            "  },\n"
            "  \"rate_limited\": false\n"
            "}");
}

// A default NodeStatus shows the defaults: reachable and synced false, mode OwnNode, and health,
// blocks and the other unset optionals null.
TEST(StatusJson, AbsentValuesAreNullAndTextsAreEscaped) {
  rpc::NodeStatus s;
  s.error = "connection refused \"127.0.0.1\"\n\x01 caf\xc3\xa9";
  s.rate_limited = true;
  EXPECT_EQ(cli::status_json(s),
            "{\n"
            "  \"reachable\": false,\n"
            "  \"chain\": null,\n"
            "  \"network_matches\": false,\n"
            "  \"blocks\": null,\n"
            "  \"best_block_hash\": null,\n"
            "  \"verification_progress\": null,\n"
            "  \"peers\": null,\n"
            "  \"synced\": false,\n"
            "  \"error\": \"connection refused \\\"127.0.0.1\\\"\\n\\u0001 caf\xc3\xa9\",\n"
            "  \"mode\": \"OwnNode\",\n"
            "  \"health\": null,\n"
            "  \"rate_limited\": true\n"
            "}");
  // A node's text that is not UTF-8 is still rendered, not refused.
  s.error = std::string("bad \xff byte");
  // The byte 0xff is not valid UTF-8, so it is expected to be replaced by EF BF BD, the UTF-8 form
  // of the replacement character U+FFFD.
  EXPECT_NE(cli::status_json(s).find("\"error\": \"bad \xef\xbf\xbd byte\""), std::string::npos);
}

// Each finite value must print in the shortest text that reads back to the same double. Whole
// values keep ".0", and 1e-7 uses a two-digit exponent. NaN and both infinities become null
// because JSON has no form for them.
TEST(StatusJson, VerificationProgressInItsShortestForm) {
  struct Row {
    double value;
    std::string text;
  };
  const Row rows[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {0.9999876543210123, "0.9999876543210123"},
      {1e-7, "1e-07"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& row : rows) {
    rpc::NodeStatus s;
    s.verification_progress = row.value;
    const std::string text = cli::status_json(s);
    // The expected line includes the trailing comma, so "0.1" cannot match inside a longer number
    // such as "0.10".
    const std::string line = "  \"verification_progress\": " + row.text + ",\n";
    EXPECT_NE(text.find(line), std::string::npos) << row.text << "\n" << text;
    // "null" cannot be parsed by stod, so only finite rows check that the expected text parses
    // back to exactly the stored double.
    if (std::isfinite(row.value)) {
      EXPECT_EQ(std::stod(row.text), row.value) << row.text;
    }
  }
}

// Only uivk and sapling_ivk are set, so the other three key forms must still appear, in fixed
// order, as null. The network is written by its enum name.
TEST(ViewingKeysJson, AbsentFormsAreNull) {
  viewkey::ViewingKeyExport k;
  k.network = chainspec::Network::Mainnet;
  k.uivk = "uivk-text";
  k.sapling_ivk = "ivk-text";
  EXPECT_EQ(cli::viewing_keys_json(k),
            "{\n"
            "  \"network\": \"Mainnet\",\n"
            "  \"ufvk\": null,\n"
            "  \"uivk\": \"uivk-text\",\n"
            "  \"sapling_extfvk\": null,\n"
            "  \"sapling_uivk\": null,\n"
            "  \"sapling_ivk\": \"ivk-text\"\n"
            "}");
}

}  // namespace
