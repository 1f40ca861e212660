/*
 * Builds the JSON texts the command line prints, on an insertion-ordered JSON type, so keys come
 * out in the order they are assigned. Most optional fields go through or_null and appear as null
 * when absent; memo_hex, a book entry's label and a page's reorg are instead left out. Each public
 * function assembles one object or array and passes it to render (two-space indentation) or
 * render_compact (one line). Neither adds a final newline, so the callers append one. Two small
 * helpers that describe a wallet's viewing-key kind sit alongside.
 */
#include "bin/vozador-ezoraz/json_render.hpp"

#include <cmath>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

namespace cli {

namespace {

using Json = nlohmann::ordered_json;

// An absent optional becomes JSON null, and a present one becomes its own JSON value. This keeps
// the key in the output either way.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Two-space indentation; text that is not valid UTF-8 (a node's error text
// could hold anything) is written with replacement characters instead of
// failing.
std::string render(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

// Indent -1 gives the single-line form. Invalid UTF-8 is replaced here just as it is in render.
std::string render_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The records in member order; memo_hex only when present.
Json deposit_record_json(const std::vector<exchange::DepositRecord>& rows) {
  // Each record becomes one object, and every row carries the same keys in the same order. The
  // only exception is memo_hex.
  Json arr = Json::array();
  for (const auto& r : rows) {
    Json o = Json::object();
    o["id"] = r.id;
    o["txid"] = r.txid;
    o["pool"] = r.pool;
    o["output_index"] = r.output_index;
    o["height"] = r.height;
    o["block_hash"] = or_null(r.block_hash);
    o["confirmations"] = r.confirmations;
    o["value"] = r.value;
    o["address"] = r.address;
    o["diversifier_index"] = r.diversifier_index;
    o["label"] = or_null(r.label);
    o["in_address_book"] = r.in_address_book;
    o["memo"] = or_null(r.memo);
    // Only memo_hex is dropped when absent. The neighbouring optionals (block_hash, label, memo,
    // spent) are always written, as null when missing.
    if (r.memo_hex) o["memo_hex"] = *r.memo_hex;
    o["spent"] = or_null(r.spent);
    arr.push_back(std::move(o));
  }
  return arr;
}

Json book_entry_json(const records::BookEntry& e) {
  Json o = Json::object();
  o["index"] = e.index;
  o["kind"] = std::string(records::address_kind_json(e.kind));
  o["address"] = e.address;
  // An entry without a label has no "label" key at all, rather than a null one.
  if (e.label) o["label"] = *e.label;
  o["created"] = e.created;
  o["created_height"] = e.created_height;
  return o;
}

}  // namespace

std::string deposits_page_json(const exchange::DepositPage& p) {
  Json j = Json::object();
  j["deposits"] = deposit_record_json(p.deposits);
  j["next_cursor"] = or_null(p.next_cursor);
  j["more"] = p.more;
  j["horizon_height"] = p.horizon_height;
  j["scanned_height"] = p.scanned_height;
  j["minconf"] = p.minconf;
  j["final"] = p.final;
  j["catching_up"] = p.catching_up;
  // The "reorg" key exists only when the page reports a reorganisation. A reader must test for the
  // key, not for null.
  if (p.reorg) {
    Json r = Json::object();
    r["cursor_height"] = p.reorg->cursor_height;
    r["rewind_cursor"] = p.reorg->rewind_cursor;
    j["reorg"] = std::move(r);
  }
  return render(j);
}

std::string received_json(const exchange::ReceivedSummary& s) {
  Json j = Json::object();
  j["address"] = s.address;
  j["diversifier_index"] = s.diversifier_index;
  j["label"] = or_null(s.label);
  j["in_address_book"] = s.in_address_book;
  j["minconf"] = s.minconf;
  j["received"] = s.received;
  j["pending"] = s.pending;
  j["deposits"] = deposit_record_json(s.deposits);
  return render(j);
}

std::string deposit_book_json(const std::vector<records::BookEntry>& book) {
  Json arr = Json::array();
  for (const auto& e : book) arr.push_back(book_entry_json(e));
  return render(arr);
}

std::string deposit_address_json(const records::BookEntry& e) { return render_compact(book_entry_json(e)); }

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
    // Health is written as null rather than omitted, so every status text has the same set of
    // keys.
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

// The wallet counts as incoming-only if either shielded part is an incoming key. For example, full
// Sapling keys with an incoming Orchard key still give true.
bool incoming_only(const keys::WalletKeys& keys) {
  return std::holds_alternative<keys::SaplingIncoming>(keys.sapling()) ||
         std::holds_alternative<keys::OrchardIncoming>(keys.orchard());
}

std::string_view viewing_key_kind_text(bool incoming) { return incoming ? "Incoming" : "Full"; }

}  // namespace cli
