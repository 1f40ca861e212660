#include "support/earlier_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>

namespace testsupport {

namespace {

using Json = nlohmann::json;

void keep_only(Json& object, const std::set<std::string>& known) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end();)
    it = known.contains(it.key()) ? std::next(it) : object.erase(it);
}

}  // namespace

records::WalletData as_older_release(const records::WalletData& data) {
  static const std::set<std::string> kSend = {"request_id", "txid",       "payments", "shield",
                                              "fee",        "expiry_height", "created", "raw_hex",
                                              "rejected",   "scan_floor", "expired",  "scan_floor_provisional"};
  static const std::set<std::string> kPending = {
      "txid",    "inputs",     "to",     "amount",          "fee",           "change",  "change_address",
      "expiry_height", "created", "nullifiers", "shielded_change", "orchard_change", "raw_hex", "spent_note_txids",
      "scan_floor", "scan_floor_provisional"};
  static const std::set<std::string> kScan = {"birthday", "next_diversifier", "current_diversifier", "tip",
                                              "history",  "txs",              "note_blocks"};
  static const std::set<std::string> kTx = {"txid",   "height",         "time",     "coinbase",
                                            "inputs", "outputs",        "sapling_spends", "sapling_value_balance",
                                            "sent_to", "orchard_actions", "orchard_value_balance"};
  util::SecretText text;
  EXPECT_TRUE(data.write_json(text));
  Json j = Json::parse(std::string(text.begin(), text.end()));
  j.erase("chain");
  if (j.contains("exchange"))
    for (auto& [id, s] : j["exchange"]["sends"].items()) {
      const bool final = s.contains("final_height");
      keep_only(s, kSend);
      if (final) s["raw_hex"] = "";
    }
  for (auto& p : j["pending"]) keep_only(p, kPending);
  if (j.contains("sapling") && j["sapling"].is_object()) {
    keep_only(j["sapling"], kScan);
    if (j["sapling"].contains("txs"))
      for (auto& [id, t] : j["sapling"]["txs"].items()) keep_only(t, kTx);
  }
  if (j.contains("transparent") && j["transparent"].contains("txs"))
    for (auto& [id, t] : j["transparent"]["txs"].items()) keep_only(t, kTx);
  auto back = records::WalletData::from_json_text(j.dump());
  EXPECT_TRUE(back) << back.error();
  if (!back) return records::WalletData{};
  // It kept the block of each note it found, not of a transaction that only
  // spent the wallet's notes.
  if (auto& scan = back->sapling; scan && scan->tip) {
    std::set<uint32_t> found;
    for (const auto& n : scan->tip->notes) found.insert(n.height);
    for (const auto& n : scan->tip->orchard_notes) found.insert(n.height);
    std::erase_if(scan->note_blocks, [&](const auto& kv) { return !found.contains(kv.first); });
  }
  return std::move(*back);
}

std::optional<records::WalletData> as_previous_release(const records::WalletData& data) {
  static const std::set<std::string> kSend = {
      "request_id",       "txid",           "payments",      "shield",           "fee",
      "expiry_height",    "created",        "raw_hex",       "rejected",         "scan_floor",
      "expired",          "scan_floor_provisional", "window_from", "lowest_note", "final_height",
      "mined_after_expired", "verdict_hash", "verdict_checked", "withdrawn_height", "withdrawn_hash",
      "withdrawn_expired", "withdrawn_rejected", "spent_inputs", "spent_nullifiers"};
  static const std::set<std::string> kChain = {"locator", "compare", "fork", "last_fork"};
  static const std::set<std::string> kFork = {"last_shared", "top_height", "top_hash"};
  util::SecretText text;
  EXPECT_TRUE(data.write_json(text));
  Json j = Json::parse(std::string(text.begin(), text.end()));
  if (j.contains("chain") && j["chain"].is_object()) {
    Json& chain = j["chain"];
    keep_only(chain, kChain);
    for (const char* member : {"fork", "last_fork"}) {
      if (!chain.contains(member)) continue;
      // Its reader needs the hash of the fork's top.
      if (!chain[member].contains("top_hash")) return std::nullopt;
      keep_only(chain[member], kFork);
    }
  }
  if (j.contains("exchange"))
    for (auto& [id, s] : j["exchange"]["sends"].items()) keep_only(s, kSend);
  auto back = records::WalletData::from_json_text(j.dump());
  EXPECT_TRUE(back) << back.error();
  if (!back) return std::nullopt;
  return std::move(*back);
}

}  // namespace testsupport
