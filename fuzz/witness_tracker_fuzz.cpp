// The witnessed tree of the scan against the library's own tree and
// incremental witnesses, driven by the same sequence of operations: appends,
// witnesses started at the last leaf, spent witnesses dropped, stored
// witnesses taken in (current and stale ones), and write-outs that start a
// new witnessed tree from the written bytes as every scan call does. At every
// write-out the tree and each witness must write the same bytes both ways.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "sapling/merkle.hpp"

using fuzzsupport::require;

namespace {

constexpr size_t kMaxAppends = 400;
constexpr size_t kMaxWitnesses = 24;

sapling::Node leaf(uint32_t i) {
  // Small values are field elements of both pools.
  sapling::Node n{};
  for (int k = 0; k < 4; ++k) n[k] = static_cast<uint8_t>(i >> (8 * k));
  n[4] = 0x5a;
  return n;
}

template <sapling::Pool P>
struct Pair {
  sapling::IncrementalWitness<P> library;
  sapling::WitnessId id;
};

template <sapling::Pool P>
void compare(const sapling::CommitmentTree<P>& tree, const sapling::WitnessedTree<P>& shared,
             const std::vector<Pair<P>>& ws) {
  require(shared.to_bytes() == tree.to_bytes(), "the witnessed tree writes other bytes than the library tree");
  require(shared.size() == tree.size(), "the witnessed tree has another size");
  for (const auto& w : ws) {
    auto b = shared.witness_bytes(w.id);
    require(b.has_value(), "a held witness cannot be written");
    require(*b == w.library.to_bytes(), "a witness writes other bytes than the library witness");
  }
}

template <sapling::Pool P>
void run(std::span<const uint8_t> in) {
  static constexpr uint32_t kStartSizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65};
  size_t at = 0;
  auto next = [&]() -> std::optional<uint8_t> {
    if (at >= in.size()) return std::nullopt;
    return in[at++];
  };
  uint32_t counter = 0;
  sapling::CommitmentTree<P> tree;
  const auto first = next();
  if (!first) return;
  for (uint32_t i = 0; i < kStartSizes[*first % std::size(kStartSizes)]; ++i) (void)tree.append(leaf(counter++));

  auto shared = std::make_optional<sapling::WitnessedTree<P>>(tree);
  std::vector<Pair<P>> ws;
  std::vector<std::vector<uint8_t>> old_bytes;  // witnesses as written earlier (stale now)
  size_t appends = 0;

  while (auto op = next()) {
    switch (*op % 8) {
      case 0:
      case 1:
      case 2:
      case 3: {
        if (appends >= kMaxAppends) break;
        // One to eight appends.
        for (int k = 0; k <= (*op >> 3) % 8 && appends < kMaxAppends; ++k, ++appends) {
          const auto cm = leaf(counter++);
          std::vector<sapling::IncrementalWitness<P>*> raw;
          for (auto& w : ws) raw.push_back(&w.library);
          auto lib = tree.append(cm, raw);
          auto got = shared->append(cm);
          require(lib.has_value() && got.has_value(), "appending a field element failed");
          require(*lib == *got, "the witnessed tree gives another append outcome");
        }
        break;
      }
      case 4: {
        if (ws.size() >= kMaxWitnesses) break;
        auto lib = sapling::IncrementalWitness<P>::of_last_leaf(tree);
        auto id = shared->witness_last_leaf();
        require(lib.has_value() == id.has_value(), "a witness of the last leaf on one side only");
        if (lib) ws.push_back({std::move(*lib), *id});
        break;
      }
      case 5: {
        if (ws.empty()) break;
        const size_t i = (*op >> 3) % ws.size();
        require(shared->forget(ws[i].id), "a held witness cannot be dropped");
        require(!shared->forget(ws[i].id), "a dropped witness is dropped again");
        ws.erase(ws.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
      case 6: {
        // A write-out, and a new witnessed tree from the written bytes.
        compare(tree, *shared, ws);
        for (const auto& w : ws) old_bytes.push_back(w.library.to_bytes());
        auto again = sapling::CommitmentTree<P>::from_bytes(shared->to_bytes());
        require(again.has_value(), "a written tree does not read");
        shared.emplace(*again);
        for (auto& w : ws) {
          auto id = shared->track(w.library.to_bytes());
          require(id.has_value(), "a written witness is not taken in");
          w.id = *id;
        }
        break;
      }
      default: {
        // A witness stored earlier and never brought forward (stale), taken
        // in on both sides.
        if (old_bytes.empty() || ws.size() >= kMaxWitnesses) break;
        const auto& b = old_bytes[(*op >> 3) % old_bytes.size()];
        auto lib = sapling::IncrementalWitness<P>::from_bytes(b);
        auto id = shared->track(b);
        require(lib.has_value() && id.has_value(), "a witness written before does not read");
        ws.push_back({std::move(*lib), *id});
        break;
      }
    }
  }
  compare(tree, *shared, ws);
  for (const auto& w : ws) {
    auto root = shared->witness_root(w.id);
    require(root.has_value() && *root == w.library.root(), "a witness leads to another root");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  // Orchard hashing is several times slower; one input in four uses it.
  if (data[0] % 4 == 3)
    run<sapling::Pool::Orchard>(in);
  else
    run<sapling::Pool::Sapling>(in);
  return 0;
}
