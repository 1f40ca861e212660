// libFuzzer target for the block parser and the transaction reader.
//
// Every input goes through the block parser and through the transaction
// reader. A transaction that reads must hash without fault, and a version-5
// one must write back to exactly the bytes it was read from and read again
// to the same model.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "sapling/block_parser.hpp"
#include "tx/transaction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);

  (void)sapling::parse_block(in);

  std::span<const uint8_t> cur = in;
  auto t = tx::read_transaction(cur, {.any_branch_id = true});
  if (!t) {
    if (cur.size() != in.size()) std::abort();  // a failed read moves nothing
    return 0;
  }
  const auto consumed = in.first(in.size() - cur.size());

  // Without the test option the reader accepts a subset of the same inputs.
  std::span<const uint8_t> strict = in;
  auto s = tx::read_transaction(strict);
  if (s && !(*s == *t)) std::abort();

  if (t->version == 5) {
    auto written = tx::write_v5(*t);
    if (!written || written->size() != consumed.size() ||
        !std::equal(written->begin(), written->end(), consumed.begin()))
      std::abort();
    auto again = tx::parse_transaction(*written, {.any_branch_id = true});
    if (!again || !(*again == *t)) std::abort();
    if (tx::txid_v5(*t) != t->txid) std::abort();
    (void)tx::auth_digest(*t);
    std::vector<tx::SpentOutput> spent(t->vin.size());
    if (!tx::shielded_sighash(*t, spent)) std::abort();
    for (size_t i = 0; i < t->vin.size() && !t->is_coinbase(); ++i)
      if (!tx::transparent_sighash_all(*t, spent, i)) std::abort();
  }
  return 0;
}
