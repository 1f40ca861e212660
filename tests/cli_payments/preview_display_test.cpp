// The preview block and the answers that confirm it, without a chain.
#include <gtest/gtest.h>

#include <string>

#include "bin/vozador-ezoraz/preview_display.hpp"

namespace {

using wallet::Preview;

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// The rows show how the shielded title follows the spent pools: no Orchard spends give "Sapling",
// Orchard spends equal to the shielded spends (2 of 2) give "Orchard" alone, and fewer (2 of 5)
// give both. The "Orchard" pool and "Move" kind rows expect the fallback titles, so kind and pool
// are matched with case.
TEST(PreviewText, TitleFollowsKindPoolAndSpentPools) {
  struct Row {
    std::string kind, pool;
    uint32_t shielded, orchard;
    std::string title;
  };
  const Row rows[] = {
      {"transparent", "", 0, 0, "Send from transparent funds"},
      {"shielded", "sapling", 5, 2, "Send from shielded (Sapling and Orchard) funds"},
      {"shielded", "orchard", 2, 2, "Send from shielded (Orchard) funds"},
      {"shielded", "sapling", 3, 0, "Send from shielded (Sapling) funds"},
      {"shield", "orchard", 0, 0, "Shield mined/transparent coins into this wallet's Orchard address"},
      {"shield", "sapling", 0, 0, "Shield mined/transparent coins into this wallet's Sapling address"},
      {"shield", "Orchard", 0, 0, "Shield mined/transparent coins into this wallet's Sapling address"},
      {"move", "orchard", 4, 0, "Move Sapling notes into this wallet's Orchard address"},
      {"Move", "orchard", 4, 0, "Send from transparent funds"},
  };
  // Each row sets only the four fields the title is chosen from; only the first line, indented by
  // two spaces, is compared.
  for (const auto& r : rows) {
    Preview p;
    p.kind = r.kind;
    p.pool = r.pool;
    p.shielded_spends = r.shielded;
    p.orchard_spends = r.orchard;
    EXPECT_EQ(first_line(cli::preview_text(p)), "  " + r.title) << r.kind << "/" << r.pool;
  }
}

// Amounts are zats printed with eight decimals. Total spent is amount plus fee, 100,000,000 +
// 10,000 = 1.00010000 TLN. The inputs of 575,000,012 equal that plus the change of 474,990,000 and
// the dust of 12, which the fee line names but does not add.
TEST(PreviewText, TransparentSendWithChangeAndDust) {
  Preview p;
  p.kind = "transparent";
  p.to = "tmForeign";
  p.amount = 100'000'000;
  p.fee = 10'000;
  p.dust = 12;
  p.change = 474'990'000;
  p.change_to = "tmChange";
  p.input_total = 575'000'012;
  p.transparent_inputs = 2;
  EXPECT_EQ(cli::preview_text(p),
            "  Send from transparent funds\n"
            "  To:          tmForeign\n"
            "  Amount:      1.00000000 TLN\n"
            "  Fee:         0.00010000 TLN (ZIP-317, includes 12 zats dust change)\n"
            "  Change:      4.74990000 TLN -> tmChange (this wallet)\n"
            "  Inputs:      2 transparent, 0 shielded notes (0 Orchard) (5.75000012 TLN)\n"
            "  Total spent: 1.00010000 TLN\n");
}

// Change without a change address prints "none". Total spent is 1 + 15,000 = 15,001, and the
// inputs of 15,008 add the change of 7.
TEST(PreviewText, MemoLineAndChangeWithoutAddress) {
  Preview p;
  p.kind = "shielded";
  p.pool = "orchard";
  p.to = "quregtest1xyz";
  p.memo = "thanks for lunch";
  p.amount = 1;
  p.fee = 15'000;
  p.change = 7;  // no change address: the fixed line all the same
  p.input_total = 15'008;
  p.shielded_spends = 3;
  p.orchard_spends = 1;
  EXPECT_EQ(cli::preview_text(p),
            "  Send from shielded (Sapling and Orchard) funds\n"
            "  To:          quregtest1xyz\n"
            "  Memo:        thanks for lunch\n"
            "  Amount:      0.00000001 TLN\n"
            "  Fee:         0.00015000 TLN (ZIP-317)\n"
            "  Change:      none\n"
            "  Inputs:      0 transparent, 3 shielded notes (1 Orchard) (0.00015008 TLN)\n"
            "  Total spent: 0.00015001 TLN\n");
}

// Only the lowercase word "yes" confirms, once surrounding white space is trimmed; empty or
// white-space-only answers refuse.
TEST(ConfirmAnswer, OnlyTheWordYesConfirms) {
  struct Row {
    std::string answer;
    bool confirms;
  };
  const Row rows[] = {
      {"yes", true},
      {"  yes  ", true},
      {"yes\r\n", true},
      {"yes\t", true},
      {"\u00a0yes\u3000", true},  // Unicode white space counts as white space
      {"Yes", false},
      {"YES", false},
      {"y", false},
      {"yes please", false},
      {"yess", false},
      {"", false},
      {"\n", false},
  };
  // The brackets in the failure message show any white space around the answer.
  for (const auto& r : rows) EXPECT_EQ(cli::answer_confirms(r.answer), r.confirms) << "[" << r.answer << "]";
}

}  // namespace
