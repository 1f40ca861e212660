#include "support/earlier_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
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
  // The members that release's reader knows; it skips the others, and its
  // writer never writes them. Its other records are this version's.
  static const std::set<std::string> kSend = {
      "request_id",       "txid",           "payments",      "shield",           "fee",
      "expiry_height",    "created",        "raw_hex",       "rejected",         "scan_floor",
      "expired",          "scan_floor_provisional", "window_from", "lowest_note", "final_height",
      "mined_after_expired", "verdict_hash", "verdict_checked", "withdrawn_height", "withdrawn_hash",
      "withdrawn_expired", "withdrawn_rejected", "spent_inputs", "spent_nullifiers", "verdict_withdrawn"};
  static const std::set<std::string> kFork = {"last_shared", "top_height", "top_hash",
                                              "tip_height",  "tip_hash",   "on_node"};
  util::SecretText text;
  EXPECT_TRUE(data.write_json(text));
  Json j = Json::parse(std::string(text.begin(), text.end()));
  // The one cleared fork that release keeps (this version writes the range
  // of its cleared forks there): this version's reader drops it.
  std::optional<records::DeepFork> last_fork;
  if (j.contains("chain") && j["chain"].is_object()) {
    Json& chain = j["chain"];
    const auto trim = [&](Json& fork) {
      keep_only(fork, kFork);
      // Its reader needs L and the top.
      return fork.contains("last_shared") && fork.contains("top_height");
    };
    for (const char* member : {"fork", "last_fork"})
      if (chain.contains(member) && !trim(chain[member])) return std::nullopt;
    if (chain.contains("past_forks"))
      for (Json& f : chain["past_forks"])
        if (!trim(f)) return std::nullopt;
    if (chain.contains("last_fork"))
      last_fork = records::DeepFork{.last_shared = chain["last_fork"]["last_shared"].get<uint32_t>(),
                                    .top_height = chain["last_fork"]["top_height"].get<uint32_t>()};
  }
  if (j.contains("exchange"))
    for (auto& [id, s] : j["exchange"]["sends"].items()) keep_only(s, kSend);
  auto back = records::WalletData::from_json_text(j.dump());
  EXPECT_TRUE(back) << back.error();
  if (!back) return std::nullopt;

  // What its open changes, written at once: the standing fork's top is
  // raised to the highest block the scan read, the fork field's cleared
  // fork joins the cleared ones unless it is the standing fork, merged
  // with every one it overlaps, and a chain watch with kept blocks takes
  // the highest top of them all.
  records::ChainWatch& chain = back->chain;
  const auto& s = back->sapling;
  const uint32_t high = s ? std::max(s->high_tip, s->tip ? s->tip->height : 0u) : 0u;
  if (chain.fork && (!chain.fork->top_hash.empty() || chain.fork->top_height < high)) {
    chain.fork->top_height = std::max(chain.fork->top_height, high);
    chain.fork->top_hash.clear();
  }
  uint32_t top = std::max({chain.top, chain.locator.empty() ? 0u : chain.locator.rbegin()->first, high});
  if (chain.fork) top = std::max(top, chain.fork->top_height);
  if (last_fork) {
    top = std::max(top, last_fork->top_height);
    if (!chain.fork || last_fork->last_shared != chain.fork->last_shared) {
      records::DeepFork merged = *last_fork;
      std::erase_if(chain.past_forks, [&](const records::DeepFork& f) {
        if (f.last_shared >= merged.top_height || merged.last_shared >= f.top_height) return false;
        merged.last_shared = std::min(merged.last_shared, f.last_shared);
        merged.top_height = std::max(merged.top_height, f.top_height);
        return true;
      });
      const auto at = std::upper_bound(chain.past_forks.begin(), chain.past_forks.end(), merged,
                                       [](const auto& a, const auto& b) { return a.last_shared < b.last_shared; });
      chain.past_forks.insert(at, merged);
    }
  }
  chain.last_fork.reset();
  if (!chain.locator.empty()) chain.top = top;
  return std::move(*back);
}

}  // namespace testsupport
