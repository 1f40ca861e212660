#include "tx/inputs.hpp"

#include <algorithm>

namespace tx {

std::string outpoint_text(std::string_view txid, uint32_t index) {
  std::string out;
  // Eleven extra bytes hold the colon and the ten decimal digits of the largest uint32.
  out.reserve(txid.size() + 11);
  out.append(txid);
  out += ':';
  out += std::to_string(index);
  return out;
}

std::string outpoint_text(const SpendableUtxo& u) { return outpoint_text(u.txid, u.output_index); }

std::string outpoint_text(const records::StoredUtxo& u) { return outpoint_text(u.txid, u.outputIndex); }

SpendableUtxo spendable_from_stored(const records::StoredUtxo& u) {
  return SpendableUtxo{
      .txid = u.txid, .address = u.address, .value = u.satoshis, .output_index = u.outputIndex, .height = u.height};
}

OutpointSet input_outpoint_set(std::span<const SpendableUtxo> utxos) {
  OutpointSet out;
  // Duplicate outpoints collapse, so the set can be smaller than the list it came from.
  out.reserve(utxos.size());
  for (const auto& u : utxos) out.insert(outpoint_text(u));
  return out;
}

OutpointSet utxo_outpoint_set(std::span<const records::StoredUtxo> utxos) {
  OutpointSet out;
  out.reserve(utxos.size());
  for (const auto& u : utxos) out.insert(outpoint_text(u));
  return out;
}

// Equal values fall back to the outpoint text, so "ab:10" sorts before "ab:9" because '1' is below
// '9'.
bool utxo_order(const SpendableUtxo& a, const SpendableUtxo& b) {
  if (a.value != b.value) return a.value > b.value;
  // std::string compares as unsigned bytes.
  return outpoint_text(a) < outpoint_text(b);
}

void sort_utxo_candidates(std::vector<SpendableUtxo>& utxos) {
  // The outpoint texts are built once, not in every comparison.
  std::vector<std::pair<std::string, SpendableUtxo>> keyed;
  keyed.reserve(utxos.size());
  for (auto& u : utxos) {
    std::string key = outpoint_text(u);
    // Each output is moved out here and moved back below, so utxos keeps its size and every slot
    // is assigned again.
    keyed.emplace_back(std::move(key), std::move(u));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.value != b.second.value) return a.second.value > b.second.value;
    return a.first < b.first;
  });
  for (size_t i = 0; i < keyed.size(); ++i) utxos[i] = std::move(keyed[i].second);
}

std::vector<SpendableUtxo> clone_utxo_list(std::span<const SpendableUtxo> utxos) {
  return std::vector<SpendableUtxo>(utxos.begin(), utxos.end());
}

}  // namespace tx
