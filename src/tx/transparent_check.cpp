// The rules every transparent plan meets before it is built.
#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_set>

#include "tx/inputs.hpp"
#include "tx/transparent_build.hpp"

namespace tx {

namespace {

constexpr size_t kMaxTransparentInputs = 150;

// An outpoint as a set key. The txid text is lower-cased so that one output
// written in two cases still counts as one.
std::string outpoint_key(const SpendableUtxo& u) {
  std::string t = u.txid;
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return outpoint_text(t, u.output_index);
}

}  // namespace

util::Status check_transparent_plan(const TransparentPlan& plan) {
  using util::WalletError;
  const size_t n = plan.inputs.size();
  if (n == 0 || n > kMaxTransparentInputs) return util::fail(WalletError::internal("bad input count"));

  // Wide sums: no input list or plan member can wrap them.
  unsigned __int128 in_sum = 0;
  for (const auto& u : plan.inputs) in_sum += u.value;
  const unsigned __int128 out_sum =
      static_cast<unsigned __int128>(plan.payment) + plan.change + static_cast<unsigned __int128>(plan.fee);
  if (in_sum != out_sum) return util::fail(WalletError::internal("plan does not balance"));

  const uint64_t outputs = plan.change != 0 ? 2 : 1;
  const uint64_t actions = std::max<uint64_t>({kGraceActions, n, outputs});
  if (plan.fee != kMarginalFee * actions) return util::fail(WalletError::internal("fee is not the ZIP-317 fee"));

  if (plan.payment < kDustThreshold) return util::fail(WalletError::amount_below_dust(plan.payment, kDustThreshold));
  if (plan.change != 0 && plan.change < kDustThreshold)
    return util::fail(WalletError::amount_below_dust(plan.change, kDustThreshold));

  std::unordered_set<std::string> seen;
  for (const auto& u : plan.inputs)
    if (!seen.insert(outpoint_key(u)).second) return util::fail(WalletError::internal("duplicate input"));
  return {};
}

}  // namespace tx
