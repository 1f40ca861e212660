// The fast paths of reading node answers. The fast reader: what it reads
// equals what the general parser reads, value types included; what it is
// not sure of it leaves to the general parser. The cleaning of answer texts
// finds a control character wherever it sits in a long text.
#include <gtest/gtest.h>

#include <string>

#include "rpc/client.hpp"
#include "util/error.hpp"

namespace {

using rpc::Json;
using rpc::detail::quick_parse;

TEST(QuickParse, ReadsThePlainShapesAsTheGeneralParser) {
  const std::string hex(20000, 'a');
  const std::string batch = "[{\"result\":\"" + hex + "\",\"error\":null,\"id\":1},\r\n {\"result\":\"0f\",\"error\":null,\"id\":2}]";
  const char* const cases[] = {
      "0", "-0", "7", "-42", "999999999999999999", "-999999999999999999", "true", "false", "null", "\"\"",
      " \t\r\n\"x\" \n", "[]", "{}", "[ ]", "{ }", "[1,[2,[3,{}]]]", "{\"a\":1,\"a\":2}",  // the last member wins
      "{\"b\":\"2\",\"a\":[true,false,null]}", "\"0123456789abcdef~\x7f\"", "\"exactly8\"", "\"1234567\"",
  };
  for (const char* c : cases) {
    const auto q = quick_parse(c, 127);
    ASSERT_TRUE(q) << c;
    const Json full = Json::parse(c);
    EXPECT_EQ(*q, full) << c;
    EXPECT_EQ(q->type(), full.type()) << c;
    EXPECT_EQ(q->dump(), full.dump()) << c;
  }
  const auto q = quick_parse(batch, 127);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, Json::parse(batch));
  EXPECT_EQ((*q)[0]["result"].get_ref<const std::string&>().size(), hex.size());
  EXPECT_TRUE((*q)[0]["id"].is_number_unsigned());
  EXPECT_TRUE(Json(*quick_parse("-3", 127)).is_number_integer());
}

TEST(QuickParse, LeavesEverythingElseToTheGeneralParser) {
  const char* const cases[] = {
      "", " ", "\"a\\\"b\"", "\"\\u0041\"", "\"caf\xc3\xa9\"", "\"tab\there\"", "\"bell\x07\"", "\xef\xbb\xbf[]",
      "1.5", "1e3", "1E3", "-", "01", "-01", "1234567890123456789", "+1", "[1,]", "[1 2]", "{\"a\" 1}", "{\"a\":}",
      "{a:1}", "{\"a\":1,}", "[", "\"open", "tru", "nul", "[]x", "[] []", "{\"k\\n\":1}",
      // A quote hidden in the eight-byte steps.
      "\"abcdefg\"h\"",
  };
  for (const char* c : cases) EXPECT_FALSE(quick_parse(c, 127)) << c;
  EXPECT_FALSE(quick_parse(std::string("\"a\0b\"", 5), 127));
  EXPECT_FALSE(quick_parse(std::string("\"a\" \0", 5), 127));
}

TEST(QuickParse, KeepsToTheDepthLimit) {
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(quick_parse(deep, 127));
  EXPECT_FALSE(quick_parse("[" + deep + "]", 127));
  EXPECT_FALSE(quick_parse(std::string(127, '{'), 127));
}

TEST(SanitizeAnswer, FindsAControlCharacterAtAnyPlace) {
  const std::string bad[] = {std::string(1, '\0'), "\x1b", "\x7f", "\n", "\xc2\x85", "\xc2\x9b"};
  for (const auto& b : bad) {
    for (size_t at = 0; at <= 20; ++at) {
      std::string text(at, 'a');
      text += b;
      text += std::string(20 - at, 'b');
      Json v = Json::array({Json::object({{"k", text}})});
      rpc::sanitize_answer(v);
      EXPECT_EQ(v[0]["k"], util::sanitize_display(text)) << at;
      EXPECT_NE(v[0]["k"], text) << at;
    }
  }
  // Text without one, ASCII or not, is left as it is.
  for (const std::string ok : {std::string(40, 'f'), std::string("caf\xc3\xa9 \xe2\x82\xac ~ long enough text")}) {
    Json v = ok;
    rpc::sanitize_answer(v);
    EXPECT_EQ(v, ok);
  }
}

}  // namespace
