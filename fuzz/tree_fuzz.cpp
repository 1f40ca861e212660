// The stored byte forms of the note commitment trees and witnesses of both
// pools (read by the bridge) and the hex texts the wallet file holds. The
// first byte picks the reader, the rest is its input. A form that reads
// writes back to bytes that read to the same tree or witness; appending a
// leaf to an accepted tree and its witness keeps their roots equal.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fuzz_support.hpp"
#include "orchard_pool/orchard.hpp"
#include "sapling/merkle.hpp"

using fuzzsupport::require;

namespace {

template <sapling::Pool P>
void tree(std::span<const uint8_t> in) {
  auto t = sapling::CommitmentTree<P>::from_bytes(in);
  if (!t) return;
  const auto bytes = t->to_bytes();
  auto again = sapling::CommitmentTree<P>::from_bytes(bytes);
  require(again.has_value(), "a written tree does not read");
  require(again->to_bytes() == bytes, "a tree read back writes other bytes");
  require(again->size() == t->size() && again->root() == t->root(), "a tree read back has another root");
  auto w = sapling::IncrementalWitness<P>::of_last_leaf(*t);
  require(w.has_value() == (t->size() > 0), "a witness of the last leaf of an empty tree, or none for a leaf");
  if (!w) return;
  require(w->root() == t->root(), "the last leaf's witness has another root");
  // A zero commitment is a field element of both pools.
  sapling::IncrementalWitness<P>* ws[] = {&*w};
  auto added = t->append(sapling::Node{}, ws);
  require(added.has_value(), "appending a valid commitment failed");
  if (*added == sapling::AppendOutcome::Ok) require(w->root() == t->root(), "tree and witness roots part");
}

template <sapling::Pool P>
void witness(std::span<const uint8_t> in) {
  auto w = sapling::IncrementalWitness<P>::from_bytes(in);
  if (!w) return;
  const auto bytes = w->to_bytes();
  auto again = sapling::IncrementalWitness<P>::from_bytes(bytes);
  require(again.has_value(), "a written witness does not read");
  require(again->to_bytes() == bytes, "a witness read back writes other bytes");
  require(again->root() == w->root(), "a witness read back has another root");
  (void)w->path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  const std::string_view text = fuzzsupport::text_of(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: tree<sapling::Pool::Sapling>(in); break;
    case 1: tree<sapling::Pool::Orchard>(in); break;
    case 2: witness<sapling::Pool::Sapling>(in); break;
    case 3: witness<sapling::Pool::Orchard>(in); break;
    case 4:
      if (auto t = sapling::tree_from_hex(text)) {
        auto again = sapling::tree_from_hex(sapling::tree_to_hex(*t));
        require(again.has_value() && again->root() == t->root(), "a Sapling tree text does not come back");
      }
      break;
    default:
      if (auto t = orchard_pool::tree_from_hex(text)) {
        auto again = orchard_pool::tree_from_hex(orchard_pool::tree_to_hex(*t));
        require(again.has_value() && again->root() == t->root(), "an Orchard tree text does not come back");
      }
      break;
  }
  return 0;
}
