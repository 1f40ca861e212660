/*
 * Typed node methods built on NodeClient's call, call_once and call_batch, plus the node check and
 * the status view built from it. Address queries are split into requests of at most kAddressChunk
 * addresses, and their answers are merged. The methods that build lists or the ChainInfo run
 * inside detail::guard_memory, so an allocation failure becomes a NodeUnreachable error instead of
 * an exception. check_node compares, in order, the chain name, optionally the genesis hash, the
 * upgrade heights and the next-block branch id, then reads peers or health depending on the node
 * mode. node_status runs create and check_node and turns their result or error into a NodeStatus
 * that never fails.
 */
#include "rpc/node.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"
#include "records/json.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

namespace rpc {

namespace {

using util::WalletError;

// Most addresses per getaddresstxids or getaddressutxos request: 450 addresses become three calls
// of 200, 200 and 50.
constexpr size_t kAddressChunk = 200;

// Unsigned and non-negative signed integers are narrowed by cast. Negative integers, fractions and
// non-numbers give none.
std::optional<uint32_t> as_u32(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<uint32_t>(v.get<uint64_t>());
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint32_t>(v.get<int64_t>());
  return std::nullopt;
}

// None when `obj` is not an object, lacks `key`, or the member fails as_u32.
std::optional<uint32_t> member_u32(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return as_u32(*it);
}

// An unsigned 32-bit hexadecimal number: digits of either case, one leading
// '+' allowed, nothing else.
std::optional<uint32_t> parse_hex_u32(std::string_view s) {
  // Leading zeros are allowed in any number. The running value is checked after each digit, so
  // nine significant digits fail before the value can grow further: "+ff" gives 255, "1ffffffff"
  // gives none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const int d = util::hex_digit_value(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint64_t>(d);
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::string hex8(uint32_t v) {
  char buf[9];
  // Always eight lower-case digits, zero-padded: 255 gives "000000ff". The ninth byte holds the
  // terminator.
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// A list read with the record reader, whose error text the failure carries.
template <class T>
util::Result<std::vector<T>> read_list(const Json& v, std::string_view what) {
  // The value is dumped back to text and read by the record reader, so node lists follow the same
  // reading rules as the wallet file.
  auto list = records::parse_text<std::vector<T>>(v.dump());
  if (!list) return util::fail(WalletError::internal(std::string(what) + ": " + list.error()));
  return std::move(*list);
}

// An empty input gives no chunks, so the callers send no request and return an empty list.
std::vector<std::vector<std::string>> chunks(const std::vector<std::string>& list) {
  std::vector<std::vector<std::string>> out;
  for (size_t i = 0; i < list.size(); i += kAddressChunk)
    out.emplace_back(list.begin() + i, list.begin() + std::min(list.size(), i + kAddressChunk));
  return out;
}

}  // namespace

util::WalletError hash_refusal(util::WalletError e, uint32_t height) {
  e.text = "getblockhash for block " + std::to_string(height) + ": " + e.text;
  return e;
}

util::Result<std::string> NodeClient::get_block_hash(uint32_t height) {
  auto answer = call("getblockhash", Json::array({height}));
  if (!answer) {
    // Only node (Rpc) errors get the method and height prefix; transport and other errors pass
    // through unchanged.
    util::WalletError e = std::move(answer).error();
    return util::fail(e.kind == util::ErrorKind::Rpc ? hash_refusal(std::move(e), height) : std::move(e));
  }
  Json r = std::move(*answer);
  if (!r.is_string()) return util::fail(WalletError::internal("bad getblockhash"));
  return r.get<std::string>();
}

util::Result<std::optional<std::string>> NodeClient::hash_within_count(uint32_t height) {
  // Both calls go in one batch so the count and the hash come from the same request. The results
  // come back in item order: count first, then hash.
  const std::vector<std::pair<std::string, Json>> calls = {{"getblockcount", Json::array()},
                                                           {"getblockhash", Json::array({height})}};
  auto answers = VE_TRYV(call_batch(calls));
  if (answers.size() != calls.size()) return util::fail(WalletError::internal("getblockhash: answers missing"));
  auto& count = answers[0];
  auto& hash = answers[1];
  // A successful answer that is not text gives an empty hash, not a failure.
  if (hash) return std::optional(hash->is_string() ? hash->get<std::string>() : std::string());
  util::WalletError e = std::move(hash).error();
  if (e.kind != util::ErrorKind::Rpc) return util::fail(std::move(e));
  // The hash error is excused only when the count reads and is below the height. With count 100,
  // height 101 gives none, but height 100 fails with the prefixed error. A failed or non-integer
  // count also leads to the failure.
  if (count && count->is_number_unsigned() && count->get<uint64_t>() < height) return std::optional<std::string>();
  return util::fail(hash_refusal(std::move(e), height));
}

util::Result<uint32_t> NodeClient::tip_height() {
  Json r = VE_TRYV(call("getblockchaininfo", Json::array()));
  auto blocks = member_u32(r, "blocks");
  if (!blocks) return util::fail(WalletError::internal("getblockchaininfo without blocks"));
  return *blocks;
}

// Takes the client by value, so the client ends with this call.
std::optional<uint32_t> NodeClient::try_tip_height(NodeClient client) {
  auto h = client.tip_height();
  if (!h) return std::nullopt;
  return *h;
}

util::Result<std::vector<std::string>> NodeClient::get_raw_mempool() {
  return detail::guard_memory(*this, [&]() -> util::Result<std::vector<std::string>> {
    Json r = VE_TRYV(call("getrawmempool", Json::array()));
    return read_list<std::string>(r, "getrawmempool");
  });
}

util::Result<std::vector<std::string>> NodeClient::get_address_txids(const std::vector<std::string>& addresses,
                                                                     uint32_t start, uint32_t end) {
  return detail::guard_memory(*this, [&]() -> util::Result<std::vector<std::string>> {
    std::vector<std::string> out;
    // Deduplicates txids across chunks, keeping the order in which each first appears.
    std::unordered_set<std::string> seen;
    for (auto& chunk : chunks(addresses)) {
      Json params = Json::array({Json{{"addresses", chunk}, {"end", end}, {"start", start}}});
      Json r = VE_TRYV(call("getaddresstxids", std::move(params)));
      auto list = VE_TRYV(read_list<std::string>(r, "getaddresstxids"));
      for (auto& t : list)
        if (seen.insert(t).second) out.push_back(std::move(t));
    }
    return out;
  });
}

util::Result<std::vector<Json>> NodeClient::get_address_utxos_raw(const std::vector<std::string>& addresses) {
  return detail::guard_memory(*this, [&]() -> util::Result<std::vector<Json>> {
    std::vector<Json> out;
    for (auto& chunk : chunks(addresses)) {
      Json r = VE_TRYV(call("getaddressutxos", Json::array({Json{{"addresses", chunk}}})));
      if (!r.is_array()) return util::fail(WalletError::internal("getaddressutxos: expected a list"));
      // Entries are kept as the node sent them; only the outer list shape is checked.
      for (auto& e : r) out.push_back(std::move(e));
    }
    return out;
  });
}

util::Result<std::vector<records::NodeUtxo>> NodeClient::get_address_utxos(
    const std::vector<std::string>& addresses) {
  return detail::guard_memory(*this, [&]() -> util::Result<std::vector<records::NodeUtxo>> {
    std::vector<records::NodeUtxo> out;
    for (auto& chunk : chunks(addresses)) {
      Json r = VE_TRYV(call("getaddressutxos", Json::array({Json{{"addresses", chunk}}})));
      // The record reader gives the entries the wallet file's reading rules.
      auto list = records::parse_text<std::vector<records::NodeUtxo>>(r.dump());
      if (!list) return util::fail(WalletError::internal("getaddressutxos: " + list.error()));
      for (auto& u : *list) out.push_back(std::move(u));
    }
    return out;
  });
}

util::Result<std::string> NodeClient::send_raw_transaction(std::string_view raw_hex, std::string_view txid) {
  auto r = call_once("sendrawtransaction", Json::array({std::string(raw_hex)}));
  if (!r) {
    const auto& e = r.error();
    // Only a node error carrying this text counts as success, and the caller's txid is returned
    // because the node gave none.
    if (e.kind == util::ErrorKind::Rpc && e.text.find("already exists in mempool") != std::string::npos)
      return std::string(txid);
    return util::fail(e);
  }
  if (!r->is_string()) return util::fail(WalletError::internal("bad sendrawtransaction"));
  return r->get<std::string>();
}

std::optional<uint32_t> NodeClient::peer_count() {
  auto r = call("getpeerinfo", Json::array());
  if (!r || !r->is_array()) return std::nullopt;
  uint32_t n = 0;
  // A peer is counted unless it carries a string connection_state other than "connected". Entries
  // without that member, and entries that are not objects, are counted. Any call failure or a
  // non-list answer gives none.
  for (auto& p : *r) {
    const Json* state = nullptr;
    if (p.is_object()) {
      auto it = p.find("connection_state");
      if (it != p.end()) state = &*it;
    }
    if (!state || !state->is_string() || state->get<std::string>() == "connected") ++n;
  }
  return n;
}

std::optional<uint32_t> activation_height(const Json& info, std::string_view branch_hex) {
  if (!info.is_object()) return std::nullopt;
  auto up = info.find("upgrades");
  if (up == info.end() || !up->is_object() || up->empty()) return std::nullopt;
  for (auto it = up->begin(); it != up->end(); ++it) {
    // The key must be exactly eight characters and match without regard to case. The first
    // matching key decides, and a missing or non-integer "activationheight" gives none.
    if (it.key().size() != 8 || !util::ascii_iequal(it.key(), branch_hex)) continue;
    return member_u32(it.value(), "activationheight");
  }
  return std::nullopt;
}

util::Result<ChainInfo> NodeClient::check_node(chainspec::Network network, bool check_genesis) {
  return detail::guard_memory(*this, [&]() -> util::Result<ChainInfo> {
    using chainspec::Network;
    Json info = VE_TRYV(call("getblockchaininfo", Json::array()));

    // A missing or non-text "chain" stays empty and so fails the comparison as a mismatch.
    std::string chain;
    if (info.is_object()) {
      auto it = info.find("chain");
      if (it != info.end() && it->is_string()) chain = it->get<std::string>();
    }
    if (chain != chainspec::params(network).node_chain)
      return util::fail(WalletError::node_network_mismatch(util::quote_outside(chain), network));

    if (check_genesis) {
      // A Regtest node and a Testnet node both report "test", so only the genesis hash tells them
      // apart.
      const std::string genesis = VE_TRYV(get_block_hash(0));
      const bool regtest_genesis = genesis == kRegtestGenesisHash;
      if (regtest_genesis != (network == Network::Regtest)) {
        std::string seen =
            regtest_genesis ? std::string("Regtest") : "test (genesis " + util::quote_outside(genesis) + ")";
        return util::fail(WalletError::node_network_mismatch(std::move(seen), network));
      }
    }

    auto blocks = member_u32(info, "blocks");
    if (!blocks) return util::fail(WalletError::internal("getblockchaininfo without blocks"));

    const auto nu1 = activation_height(info, kNu1BranchHex);
    const auto nu2 = activation_height(info, kNu2BranchHex);
    // Regtest takes the node's heights and stores 0 for an absent upgrade. Other networks check
    // only the heights the node reports against the wallet's own.
    if (network == Network::Regtest) {
      chainspec::store_regtest_nu1(nu1.value_or(0));
      chainspec::store_regtest_nu2(nu2.value_or(0));
    } else {
      const std::pair<const char*, std::pair<std::optional<uint32_t>, uint32_t>> checks[] = {
          {"NU1", {nu1, chainspec::nu1_height(network)}},
          {"NU2", {nu2, chainspec::nu2_height(network)}},
      };
      for (const auto& [name, heights] : checks) {
        const auto& [node_h, wallet_h] = heights;
        if (node_h && *node_h != wallet_h)
          return util::fail(WalletError::internal("the node activates " + std::string(name) + " at block " +
                                                  std::to_string(*node_h) + ", this wallet at block " +
                                                  std::to_string(wallet_h) + "; update the wallet or the node"));
      }
    }

    const Json::json_pointer next_ptr("/consensus/nextblock");
    if (info.contains(next_ptr) && info.at(next_ptr).is_string()) {
      const std::string text = info.at(next_ptr).get<std::string>();
      // Clamped so that UINT32_MAX does not wrap to 0. With 1000 blocks, the next height is 1001.
      const uint32_t next_height = *blocks == UINT32_MAX ? *blocks : *blocks + 1;
      const uint32_t expected = chainspec::branch_id_value(chainspec::branch_for_height(network, next_height));
      // The branch id is compared as a number, so case, leading zeros and a leading '+' in the
      // node's text do not matter.
      auto got = parse_hex_u32(text);
      if (!got || *got != expected)
        return util::fail(WalletError::internal("node reports next-block branch id " + util::quote_outside(text) +
                                                ", expected " +
                                                hex8(expected)));
    }

    ChainInfo ci;
    ci.blocks = *blocks;
    // OwnNode counts peers through getpeerinfo. Custom takes peers from health when health
    // answers, and otherwise falls back to getpeerinfo. Public uses health alone and fails only
    // when health reports NodeBusy; any other health error is ignored.
    switch (settings().mode) {
      case records::NodeMode::OwnNode:
        ci.peers = peer_count();
        break;
      case records::NodeMode::Custom: {
        auto h = health();
        if (h && *h) {
          ci.health = **h;
          ci.peers = ci.health->peers;
        } else {
          ci.peers = peer_count();
        }
        break;
      }
      case records::NodeMode::Public: {
        auto h = health();
        if (!h) {
          if (h.error().kind == util::ErrorKind::NodeBusy) return util::fail(h.error());
        } else if (*h) {
          ci.health = **h;
          ci.peers = ci.health->peers;
        }
        break;
      }
    }
    // These two members are optional extras. A missing or mistyped one leaves the field empty
    // without failing the check.
    if (info.is_object()) {
      auto bh = info.find("bestblockhash");
      if (bh != info.end() && bh->is_string()) ci.best_block_hash = bh->get<std::string>();
      auto vp = info.find("verificationprogress");
      if (vp != info.end() && vp->is_number()) ci.verification_progress = vp->get<double>();
    }
    ci.time = util::unix_now();
    ci.chain = chain;
    return ci;
  });
}

NodeStatus node_status(const records::RpcConfig& settings, chainspec::Network network, ClientTuning tuning) {
  NodeStatus st;
  st.mode = settings.mode;
  auto client = NodeClient::create(settings, std::move(tuning));
  if (!client) {
    st.error = client.error().message();
    return st;
  }
  auto info = client->check_node(network, true);
  if (info) {
    st.reachable = true;
    st.network_matches = true;
    st.chain = info->chain;
    st.blocks = info->blocks;
    st.best_block_hash = info->best_block_hash;
    st.verification_progress = info->verification_progress;
    st.peers = info->peers;
    st.health = info->health;
    // The node counts as synced in these cases. Regtest always counts. OwnNode needs a known,
    // positive peer count. Otherwise, health reporting synced=false decides, then health's peer
    // count, then "not known to have zero peers". For example, a Public node whose health has
    // neither synced nor peers counts as synced.
    const bool regtest = network == chainspec::Network::Regtest;
    const bool zero_peers = info->peers && *info->peers == 0;
    if (regtest) {
      st.synced = true;
    } else if (settings.mode == records::NodeMode::OwnNode) {
      st.synced = info->peers && *info->peers > 0;
    } else if (!info->health) {
      st.synced = !zero_peers;
    } else if (info->health->synced == false) {
      st.synced = false;
    } else if (info->health->peers) {
      st.synced = *info->health->peers > 0;
    } else {
      st.synced = !zero_peers;
    }
    return st;
  }
  const auto& e = info.error();
  // A network mismatch means the node answered, so it is reachable, but network_matches stays
  // false and `chain` carries the error text.
  if (e.kind == util::ErrorKind::NodeNetworkMismatch) {
    st.reachable = true;
    st.chain = e.text;
    return st;
  }
  st.error = e.message();
  // Only these three kinds mean the node was not reached. Any other error still implies it
  // answered.
  st.reachable = !(e.kind == util::ErrorKind::NodeUnreachable || e.kind == util::ErrorKind::NodeBusy ||
                   e.kind == util::ErrorKind::CookieUnreadable);
  st.rate_limited = e.kind == util::ErrorKind::NodeBusy;
  return st;
}

}  // namespace rpc
