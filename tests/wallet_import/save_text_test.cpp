// A wallet holding text the file's reader would refuse is never saved: the
// save fails and the file on disk stays the last good one.
#include <gtest/gtest.h>

#include <string>

#include "records/utf8_cases.hpp"
#include "support.hpp"

using chainspec::Network;

TEST(SaveText, TextTheReaderWouldRefuseFailsTheSaveAndKeepsTheOldFile) {
  for (const auto& c : recordtest::bad_utf8()) {
    importtest::Fixture f;
    f.open(importtest::seeded_data(Network::Regtest));
    f.w->data().labels["qmGood"] = "caf\xC3\xA9";
    ASSERT_TRUE(f.w->save());
    const std::string file = testsupport::read_file(f.path);

    f.w->data().labels["qmBad"] = c.text;
    auto st = f.w->save();
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error(), util::WalletError::internal("text is not valid UTF-8")) << c.what;
    EXPECT_EQ(testsupport::read_file(f.path), file) << c.what;

    // The file still opens, to the last good state.
    f.reopen();
    EXPECT_EQ(f.w->data().labels.at("qmGood"), "caf\xC3\xA9");
    EXPECT_FALSE(f.w->data().labels.contains("qmBad"));
  }
}
