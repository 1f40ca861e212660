/*
 * Builds the block the user reads before a payment is signed and asks the question: preview_text
 * picks a title through title_of from the preview's kind and spend counts, then adds the aligned
 * lines. confirm_preview prints that block and kConfirmPrompt, flushes, reads one line of standard
 * input, and passes it to answer_confirms, which accepts only "yes".
 */
#include "bin/vozador-ezoraz/preview_display.hpp"

#include <optional>

#include "bin/vozador-ezoraz/terminal.hpp"
#include "util/text.hpp"

namespace cli {

namespace {

std::string title_of(const wallet::Preview& p) {
  if (p.kind == "move") return "Move Sapling notes into this wallet's Orchard address";
  if (p.kind == "shielded") {
    if (p.orchard_spends == 0) return "Send from shielded (Sapling) funds";
    // Reached only with at least one Orchard spend, so equal counts (2 of 2, say) mean every
    // shielded spend is Orchard and anything else is a mix.
    if (p.orchard_spends == p.shielded_spends) return "Send from shielded (Orchard) funds";
    return "Send from shielded (Sapling and Orchard) funds";
  }
  if (p.kind == "shield") {
    return p.pool == "orchard" ? "Shield mined/transparent coins into this wallet's Orchard address"
                               : "Shield mined/transparent coins into this wallet's Sapling address";
  }
  return "Send from transparent funds";
}

// The sum of two amounts the planner already bounded; never wraps.
uint64_t total_spent(const wallet::Preview& p) { return p.fee > UINT64_MAX - p.amount ? UINT64_MAX : p.amount + p.fee; }

}  // namespace

std::string preview_text(const wallet::Preview& p) {
  std::string s = "  " + title_of(p) + "\n";
  s += "  To:          " + p.to + "\n";
  if (p.memo) s += "  Memo:        " + *p.memo + "\n";
  s += "  Amount:      " + util::format_amount(p.amount) + " TLN\n";
  s += "  Fee:         " + util::format_amount(p.fee) + " TLN (ZIP-317";
  // The dust is shown in zats, not TLN, and only when it is not zero.
  if (p.dust != 0) s += ", includes " + std::to_string(p.dust) + " zats dust change";
  s += ")\n";
  if (p.change_to)
    s += "  Change:      " + util::format_amount(p.change) + " TLN -> " + *p.change_to + " (this wallet)\n";
  else
    s += "  Change:      none\n";
  s += "  Inputs:      " + std::to_string(p.transparent_inputs) + " transparent, " +
       std::to_string(p.shielded_spends) + " shielded notes (" + std::to_string(p.orchard_spends) + " Orchard) (" +
       util::format_amount(p.input_total) + " TLN)\n";
  s += "  Total spent: " + util::format_amount(total_spent(p)) + " TLN\n";
  return s;
}

bool answer_confirms(std::string_view answer) { return util::trim_unicode(answer) == "yes"; }

util::Result<bool> confirm_preview(const wallet::Preview& preview) {
  print_out(preview_text(preview));
  print_out(kConfirmPrompt);
  // The prompt ends without a newline, so it must be flushed before the read waits for input; an
  // earlier failed write to standard output also turns into an error here.
  VE_TRY(finish_output());
  const std::optional<std::string> line = VE_TRYV(read_stdin_line());
  // End of input before any answer counts as a refusal, not as an error.
  if (!line) return false;
  if (util::utf8_valid_prefix(*line) != line->size())
    return util::fail(util::WalletError::io("the answer is not valid UTF-8"));
  return answer_confirms(*line);
}

}  // namespace cli
