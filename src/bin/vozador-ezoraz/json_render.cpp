#include "bin/vozador-ezoraz/json_render.hpp"

#include <cmath>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

namespace cli {

namespace {

using Json = nlohmann::ordered_json;

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Two-space indentation; text that is not valid UTF-8 (a node's error text
// could hold anything) is written with replacement characters instead of
// failing.
std::string render(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string status_json(const rpc::NodeStatus& s) {
  Json j = Json::object();
  j["reachable"] = s.reachable;
  j["chain"] = or_null(s.chain);
  j["network_matches"] = s.network_matches;
  j["blocks"] = or_null(s.blocks);
  j["best_block_hash"] = or_null(s.best_block_hash);
  // The writer gives a floating-point value its shortest form that reads
  // back the same, with ".0" when it would look like an integer.
  j["verification_progress"] =
      s.verification_progress && std::isfinite(*s.verification_progress) ? Json(*s.verification_progress) : Json();
  j["peers"] = or_null(s.peers);
  j["synced"] = s.synced;
  j["error"] = or_null(s.error);
  j["mode"] = std::string(records::node_mode_name(s.mode));
  if (s.health) {
    Json h = Json::object();
    h["height"] = or_null(s.health->height);
    h["peers"] = or_null(s.health->peers);
    h["synced"] = or_null(s.health->synced);
    h["network_height"] = or_null(s.health->network_height);
    j["health"] = std::move(h);
  } else {
    j["health"] = nullptr;
  }
  j["rate_limited"] = s.rate_limited;
  return render(j);
}

std::string viewing_keys_json(const viewkey::ViewingKeyExport& k) {
  Json j = Json::object();
  j["network"] = std::string(chainspec::network_name(k.network));
  j["ufvk"] = or_null(k.ufvk);
  j["uivk"] = k.uivk;
  j["sapling_extfvk"] = or_null(k.sapling_extfvk);
  j["sapling_uivk"] = or_null(k.sapling_uivk);
  j["sapling_ivk"] = or_null(k.sapling_ivk);
  return render(j);
}

bool incoming_only(const keys::WalletKeys& keys) {
  return std::holds_alternative<keys::SaplingIncoming>(keys.sapling()) ||
         std::holds_alternative<keys::OrchardIncoming>(keys.orchard());
}

std::string_view viewing_key_kind_text(bool incoming) { return incoming ? "Incoming" : "Full"; }

}  // namespace cli
