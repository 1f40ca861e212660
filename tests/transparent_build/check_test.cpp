// The rules every transparent plan meets before it is built.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "build_fixture.hpp"

namespace tbuild {
namespace {

using util::ErrorKind;

struct CheckCase {
  const char* name;
  tx::TransparentPlan plan;
  std::optional<util::WalletError> want;  // none: the plan passes
};

// Takes the plan by value and returns the edited copy, so the shared `one` stays unchanged for the
// cases after it.
tx::TransparentPlan with(tx::TransparentPlan p, auto change) {
  change(p);
  return p;
}

std::vector<tx::SpendableUtxo> n_inputs(size_t n, uint64_t value) {
  std::vector<tx::SpendableUtxo> v;
  // Every input shares one txid but has output index i, so n inputs never count as duplicates.
  for (size_t i = 0; i < n; ++i) v.push_back(utxo(txid_text(0x11), "addr", value, static_cast<uint32_t>(i)));
  return v;
}

TEST(TransparentPlanCheckTest, RulesInOrder) {
  using E = util::WalletError;
  const auto one = plan_of({utxo(txid_text(1), "a", 30'000)}, 9'946);  // change 10,054
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Dust threshold 54, traced: 10,108 in, 54 paid and a 10,000 fee leave change 54, which passes;
  // 10,107 leaves 53 and 10,055 leaves 1, both refused with the amount and 54. Outpoints compare
  // their txid text regardless of hex case.
  const std::vector<CheckCase> cases = {
      {"one input with change", one, std::nullopt},
      {"no change", sweep_of({utxo(txid_text(1), "a", 30'000)}), std::nullopt},
      {"150 inputs", sweep_of(n_inputs(150, 10'000)), std::nullopt},
      {"payment of 54 and change of 54", plan_of({utxo(txid_text(1), "a", 10'108)}, 54), std::nullopt},
      {"no inputs", with(one, [](auto& p) { p.inputs.clear(); }), E::internal("bad input count")},
      {"151 inputs", sweep_of(n_inputs(151, 10'000)), E::internal("bad input count")},
      {"one zat short", with(one, [](auto& p) { p.change -= 1; }), E::internal("plan does not balance")},
      {"one zat over", with(one, [](auto& p) { p.payment += 1; }), E::internal("plan does not balance")},
      // The inputs' sum wraps to exactly payment + fee in 64 bits.
      {"input sum beyond 64 bits",
       with(sweep_of({utxo(txid_text(1), "a", max), utxo(txid_text(2), "a", 10'055)}),
            [](auto& p) {
              p.payment = 54;
              // Refused although the wrapped sum matches, so the input sum is checked for
              // overflow, not only compared modulo 2^64.
              p.fee = 10'000;
            }),
       E::internal("plan does not balance")},
      {"fee 5,000 for one input",
       with(one,
            [](auto& p) {
              // A fee of 5,000 with change up by 5,000 still balances; only the fee amount is
              // wrong.
              p.fee = 5'000;
              p.change += 5'000;
            }),
       E::internal("fee is not the ZIP-317 fee")},
      {"fee of two actions for three inputs",
       with(sweep_of(n_inputs(3, 10'000)),
            [](auto& p) {
              // 30,000 in balances against 20,000 paid and a 10,000 fee, but three inputs need a
              // larger ZIP-317 fee than that.
              p.fee = 10'000;
              p.payment = 20'000;
            }),
       E::internal("fee is not the ZIP-317 fee")},
      {"payment of 53", sweep_of({utxo(txid_text(1), "a", 10'053)}), E::amount_below_dust(53, 54)},
      {"change of 53", plan_of({utxo(txid_text(1), "a", 10'107)}, 54), E::amount_below_dust(53, 54)},
      {"change of 1", plan_of({utxo(txid_text(1), "a", 10'055)}, 54), E::amount_below_dust(1, 54)},
      {"the same outpoint twice",
       sweep_of({utxo(txid_text(1), "a", 10'000, 3), utxo(txid_text(1), "b", 10'000, 3)}),
       E::internal("duplicate input")},
      {"the same outpoint in both cases of hex",
       sweep_of({utxo(std::string(64, 'a'), "a", 10'000, 3), utxo(std::string(64, 'A'), "a", 10'000, 3)}),
       E::internal("duplicate input")},
      {"same txid, other index", sweep_of({utxo(txid_text(1), "a", 10'000, 3), utxo(txid_text(1), "a", 10'000, 30)}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only check_transparent_plan runs here: no keys, network or heights are involved.
    auto r = tx::check_transparent_plan(c.plan);
    if (!c.want) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.want) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace tbuild
