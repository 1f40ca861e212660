/*
 * Reads and writes the transparent scan state: its height, the stored unspent outputs and the
 * transaction map. A node output has six members under the node's own key names, and a stored
 * output adds coinbase beside them in the same object. StoredUtxo therefore reads without a field
 * table. It collects the object's other members as raw values and hands them to
 * NodeUtxo::from_values, which matches them against kUtxoKeys. NodeUtxo and TransparentState read
 * through read_record_value with their tables.
 */
#include "records/transparent.hpp"

#include <array>

namespace records {

namespace {

// Each key's position is its member number: field_from_str returns it, and from_values switches on
// it and indexes its seen flags with it. The order here, the switch cases and the size of six must
// agree.
constexpr std::array<std::string_view, 6> kUtxoKeys{"address", "txid", "outputIndex",
                                                    "script", "satoshis", "height"};

const RecordDesc<NodeUtxo, 6> kNodeUtxo{"NodeUtxo",
                                        {{
                                            VE_RECORD_FIELD(NodeUtxo, address, Required),
                                            VE_RECORD_FIELD(NodeUtxo, txid, Required),
                                            VE_RECORD_FIELD(NodeUtxo, outputIndex, Required),
                                            VE_RECORD_FIELD(NodeUtxo, script, Required),
                                            VE_RECORD_FIELD(NodeUtxo, satoshis, Required),
                                            VE_RECORD_FIELD(NodeUtxo, height, Required),
                                        }}};

const RecordDesc<TransparentState, 3> kTransparent{"TransparentState",
                                                   {{
                                                       VE_RECORD_FIELD(TransparentState, height, Required),
                                                       VE_RECORD_FIELD(TransparentState, utxos, Required),
                                                       VE_RECORD_FIELD(TransparentState, txs, Required),
                                                   }}};

// Moves a successful conversion into out, or passes its error on unchanged so VE_JTRY can return
// it.
template <class T, class R>
JStatus take(T& out, R&& r) {
  if (!r) return std::unexpected(std::move(r).error());
  out = std::move(*r);
  return {};
}

}  // namespace

std::optional<size_t> NodeUtxo::field_from_str(std::string_view key) {
  for (size_t i = 0; i < kUtxoKeys.size(); ++i)
    if (kUtxoKeys[i] == key) return i;
  return std::nullopt;
}

void NodeUtxo::write_members(JsonWriter& w) const {
  w.member("address", address);
  w.member("txid", txid);
  w.member("outputIndex", outputIndex);
  w.member("script", script);
  w.member("satoshis", satoshis);
  w.member("height", height);
}

void NodeUtxo::write_json(JsonWriter& w) const {
  w.begin_object();
  write_members(w);
  w.end_object();
}

JResult<NodeUtxo> NodeUtxo::from_json(JsonReader& r) { return read_record_value(r, kNodeUtxo); }

JResult<NodeUtxo> NodeUtxo::from_values(const std::vector<JsonEntry>& entries) {
  NodeUtxo u;
  std::array<bool, 6> seen{};
  for (const auto& [key, value] : entries) {
    auto idx = field_from_str(key);
    // Keys outside the six are skipped; a second copy of a known key fails at once.
    if (!idx) continue;
    if (seen[*idx]) return std::unexpected(duplicate_field_error(kUtxoKeys[*idx]));
    seen[*idx] = true;
    switch (*idx) {
      case 0: VE_JTRY(take(u.address, value_to_string(value))); break;
      case 1: VE_JTRY(take(u.txid, value_to_string(value))); break;
      case 2: VE_JTRY(take(u.outputIndex, value_to_u32(value))); break;
      case 3: VE_JTRY(take(u.script, value_to_string(value))); break;
      case 4: VE_JTRY(take(u.satoshis, value_to_u64(value))); break;
      case 5: VE_JTRY(take(u.height, value_to_u32(value))); break;
    }
  }
  // Missing members are reported only after every entry is taken, in key order: entries with the
  // first five keys but no height fail naming height.
  for (size_t i = 0; i < seen.size(); ++i)
    if (!seen[i]) return std::unexpected(missing_field_error(kUtxoKeys[i]));
  return u;
}

void StoredUtxo::write_json(JsonWriter& w) const {
  w.begin_object();
  write_members(w);
  w.member("coinbase", coinbase);
  w.end_object();
}

// The node's members stand inline beside `coinbase`, so they are held back
// as plain values and read once the object is complete; `coinbase` is
// checked first.
JResult<StoredUtxo> StoredUtxo::from_json(JsonReader& r) {
  StoredUtxo out;
  VE_JTRY(r.open('{', expecting()));
  // The body runs in a lambda so that its status, success or error, reaches r.close together with
  // the bracket being closed.
  JStatus body = [&]() -> JStatus {
    std::optional<bool> coinbase;
    std::vector<JsonEntry> held;
    std::string key;
    for (;;) {
      auto more = r.next_key();
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) break;
      VE_JTRY(r.read_key(key));
      // coinbase is parsed as a boolean on the spot, and a second coinbase key fails before its
      // value is read.
      if (key == "coinbase") {
        if (coinbase) return std::unexpected(duplicate_field_error("coinbase"));
        VE_JTRY(r.parse_object_colon());
        auto b = r.read_bool();
        if (!b) return std::unexpected(std::move(b).error());
        coinbase = *b;
        continue;
      }
      VE_JTRY(r.parse_object_colon());
      auto v = r.read_value();
      if (!v) return std::unexpected(std::move(v).error());
      held.emplace_back(std::move(key), std::move(*v));
    }
    // A missing coinbase is reported before any of the node's members, so an object lacking both
    // names coinbase.
    if (!coinbase) return std::unexpected(missing_field_error("coinbase"));
    auto node = NodeUtxo::from_values(held);
    if (!node) return std::unexpected(std::move(node).error());
    // Assigns only the NodeUtxo part of out; coinbase is set on the next line.
    static_cast<NodeUtxo&>(out) = std::move(*node);
    out.coinbase = *coinbase;
    return {};
  }();
  VE_JTRY(r.close('{', std::move(body)));
  return out;
}

void TransparentState::write_json(JsonWriter& w) const {
  w.begin_object();
  w.member("height", height);
  w.member("utxos", utxos);
  w.member("txs", txs);
  w.end_object();
}

JResult<TransparentState> TransparentState::from_json(JsonReader& r) {
  return read_record_value(r, kTransparent);
}

}  // namespace records
