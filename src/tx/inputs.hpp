// Transparent outputs as payment inputs: the spendable copy the planners
// work on, outpoint texts and their sets, and the order in which the
// planners consider candidates.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "records/transparent.hpp"

namespace tx {

// One transparent output a payment may spend, copied from a stored output.
struct SpendableUtxo {
  std::string txid;
  std::string address;
  uint64_t value = 0;
  uint32_t output_index = 0;
  uint32_t height = 0;
  bool operator==(const SpendableUtxo&) const = default;
};

using OutpointSet = std::unordered_set<std::string>;

// "{txid}:{index}" with the index in decimal: the form kept in the inputs of
// a pending transaction.
std::string outpoint_text(std::string_view txid, uint32_t index);
std::string outpoint_text(const SpendableUtxo& u);
std::string outpoint_text(const records::StoredUtxo& u);

SpendableUtxo spendable_from_stored(const records::StoredUtxo& u);

OutpointSet input_outpoint_set(std::span<const SpendableUtxo> utxos);
OutpointSet utxo_outpoint_set(std::span<const records::StoredUtxo> utxos);

// Candidate order: larger value first; equal values by outpoint text compared
// byte by byte, ascending (so output 10 of a transaction comes before its
// output 9). A strict weak order, meant for a stable sort.
bool utxo_order(const SpendableUtxo& a, const SpendableUtxo& b);
// Sorts stably into candidate order.
void sort_utxo_candidates(std::vector<SpendableUtxo>& utxos);

std::vector<SpendableUtxo> clone_utxo_list(std::span<const SpendableUtxo> utxos);

}  // namespace tx
