// The exchange integration guide's examples, sent in order to a served
// regtest wallet: every answer must have the example's members, in the same
// order and of the same JSON kinds, and the same values except where a value
// is new on every run (transaction ids, block hashes, cursors, times). The
// chain moves between examples as the guide's story says (deposits arrive,
// blocks are mined, a reorganisation), so the guide cannot drift from the
// server without this test failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "payments_e2e/e2e_fixture.hpp"
#include "server_e2e/server_fixture.hpp"

#ifndef VE_GUIDE_PATH
#error "VE_GUIDE_PATH must name the exchange integration guide"
#endif

namespace {

using namespace e2e;
using servertest::ServerRunner;
using OJ = nlohmann::ordered_json;

// ---- The guide's examples ----------------------------------------------------

// An example is marked by a line "<!-- example: NAME -->" and consists of the
// next two fenced blocks: the request, then its answer. Both are ```json (a
// JSON-RPC body posted with the bearer token) or both ```http (the raw HTTP
// text). The block after "<!-- example-token -->" holds the token the
// examples show.
struct Example {
  std::string name;
  std::string lang;
  std::string request;
  std::string answer;
  size_t line = 0;
};

struct Fence {
  std::string lang;
  std::string text;
  size_t line = 0;
  bool used = false;
};

struct Guide {
  std::vector<Example> examples;
  std::string token;
  std::vector<std::string> problems;
};

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

Guide read_guide(const std::string& path) {
  Guide g;
  std::ifstream in(path);
  if (!in) {
    g.problems.push_back("cannot read " + path);
    return g;
  }
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);

  // Markers and fences in the order they stand.
  struct Marker {
    std::string name;  // empty for the token marker
    size_t line = 0;
    size_t next_fence = 0;
  };
  std::vector<Fence> fences;
  std::vector<Marker> markers;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string t = trim(lines[i]);
    if (t.starts_with("```")) {
      Fence f{trim(t.substr(3)), {}, i + 1};
      size_t j = i + 1;
      for (; j < lines.size() && trim(lines[j]) != "```"; ++j) f.text += lines[j] + "\n";
      if (j == lines.size()) g.problems.push_back("fence of line " + std::to_string(i + 1) + " never closes");
      fences.push_back(std::move(f));
      i = j;
      continue;
    }
    if (t == "<!-- example-token -->") {
      markers.push_back({"", i + 1, fences.size()});
    } else if (t.starts_with("<!-- example:") && t.ends_with("-->")) {
      markers.push_back({trim(t.substr(13, t.size() - 13 - 3)), i + 1, fences.size()});
    }
  }

  std::set<std::string> names;
  for (const auto& m : markers) {
    const std::string where = "marker of line " + std::to_string(m.line);
    if (m.name.empty()) {
      if (m.next_fence >= fences.size()) {
        g.problems.push_back(where + " has no block after it");
        continue;
      }
      fences[m.next_fence].used = true;
      g.token = trim(fences[m.next_fence].text);
      continue;
    }
    if (!names.insert(m.name).second) g.problems.push_back(where + ": the name " + m.name + " is taken");
    if (m.next_fence + 1 >= fences.size()) {
      g.problems.push_back(where + " lacks its request and answer blocks");
      continue;
    }
    Fence& req = fences[m.next_fence];
    Fence& ans = fences[m.next_fence + 1];
    req.used = ans.used = true;
    if (req.lang != ans.lang || (req.lang != "json" && req.lang != "http")) {
      g.problems.push_back(where + ": request and answer must both be json or both http");
      continue;
    }
    g.examples.push_back({m.name, req.lang, req.text, ans.text, m.line});
  }
  // A request or an answer the test does not send or compare would drift
  // (shell commands that show how to send one are left alone).
  for (const auto& f : fences)
    if (!f.used && (f.lang == "json" || f.lang == "http") && f.text.find("\"jsonrpc\"") != std::string::npos)
      g.problems.push_back("the block of line " + std::to_string(f.line) + " shows JSON-RPC but is no example");
  if (g.token.empty()) g.problems.push_back("no example token");
  return g;
}

// ---- Comparing an answer with the example ---------------------------------------

std::string kind_of(const OJ& v) {
  switch (v.type()) {
    case OJ::value_t::null: return "null";
    case OJ::value_t::boolean: return "boolean";
    case OJ::value_t::number_integer:
    case OJ::value_t::number_unsigned: return "integer";
    case OJ::value_t::number_float: return "float";
    case OJ::value_t::string: return "string";
    case OJ::value_t::array: return "array";
    case OJ::value_t::object: return "object";
    default: return "other";
  }
}

// Members whose values are new on every run: the example shows one such
// value, the server another. Everything else must be equal.
const std::set<std::string>& varying() {
  // An Orchard output's index is its action's place, which the transaction
  // builder shuffles.
  static const std::set<std::string> names = {"txid",    "block_hash", "next_cursor", "rewind_cursor", "created",
                                              "last_ok", "rounds",     "id",          "output_index"};
  return names;
}

class Comparison {
 public:
  // Example texts of varying values, and what the server gave for them.
  std::map<std::string, std::string> seen;
  std::vector<std::string> differences;

  void compare(const OJ& example, const OJ& live, const std::string& path, const std::string& member) {
    if (kind_of(example) != kind_of(live)) {
      differ(path, kind_of(example) + " in the guide, " + kind_of(live) + " from the server");
      return;
    }
    if (example.is_object()) {
      std::vector<std::string> ek, lk;
      for (const auto& [k, v] : example.items()) ek.push_back(k);
      for (const auto& [k, v] : live.items()) lk.push_back(k);
      if (ek != lk) {
        differ(path, "members " + join(ek) + " in the guide, " + join(lk) + " from the server");
        return;
      }
      for (const auto& k : ek) compare(example.at(k), live.at(k), path + "." + k, k);
      return;
    }
    if (example.is_array()) {
      if (example.size() != live.size()) {
        differ(path, std::to_string(example.size()) + " elements in the guide, " + std::to_string(live.size()) +
                         " from the server");
        return;
      }
      for (size_t i = 0; i < example.size(); ++i)
        compare(example[i], live[i], path + "[" + std::to_string(i) + "]", member);
      return;
    }
    // The envelope's id is the request's own and comes back unchanged.
    const bool varies = varying().contains(member) && path != "$.id";
    if (!varies) {
      if (example != live) differ(path, example.dump() + " in the guide, " + live.dump() + " from the server");
      return;
    }
    if (example.is_string()) learn(example.get<std::string>(), live.get<std::string>(), path);
  }

  // The example's text of a value the server gave differently. One value
  // must be shown as one text all through the guide, and one text must
  // stand for one value.
  void learn(const std::string& shown, const std::string& actual, const std::string& where) {
    shown_.insert(shown);
    if (shown == actual) return;
    const auto [it, fresh] = seen.emplace(shown, actual);
    if (!fresh && it->second != actual)
      differ(where, "the guide shows " + shown + " for two different values (" + it->second + ", " + actual + ")");
    const auto [back, new_value] = shown_as_.emplace(actual, shown);
    if (!new_value && back->second != shown)
      differ(where, "the guide shows one value as " + back->second + " and as " + shown);
  }

  // Whether an earlier answer showed this text as a varying value.
  bool shown_before(const std::string& text) const { return shown_.contains(text); }

  // The request as the server must get it: the example's texts of earlier
  // varying values replaced by the server's, longest first.
  std::string substitute(std::string text) const {
    std::vector<std::pair<std::string, std::string>> pairs(seen.begin(), seen.end());
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [from, to] : pairs) {
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    }
    return text;
  }

 private:
  void differ(const std::string& path, const std::string& what) { differences.push_back(path + ": " + what); }
  std::set<std::string> shown_;
  std::map<std::string, std::string> shown_as_;
  static std::string join(const std::vector<std::string>& v) {
    std::string s = "[";
    for (const auto& x : v) s += (s.size() > 1 ? ", " : "") + x;
    return s + "]";
  }
};

OJ parse_json(const std::string& text) { return OJ::parse(text, nullptr, false); }

// An HTTP text as the guide writes it (lines ending in a line feed): the
// head's lines and the body after the empty line.
struct HttpText {
  std::vector<std::string> head;
  std::string body;
};

HttpText split_http(const std::string& text) {
  HttpText h;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    h.head.push_back(line);
  }
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
  h.body = rest;
  return h;
}

const std::vector<std::string> kMethods = {
    "getinfo",          "sync_status",      "balance",             "send",
    "shield",           "rescan",           "tx_status",           "confirmations",
    "list_deposits",    "pending_deposits", "validate_address",    "new_deposit_address",
    "received_by_address", "list_deposit_addresses", "final_confirmations"};

// The methods the guide's requests call.
std::set<std::string> methods_of(const Guide& guide) {
  std::set<std::string> methods;
  for (const auto& ex : guide.examples) {
    const OJ req = parse_json(ex.lang == "json" ? ex.request : split_http(ex.request).body);
    if (req.is_object() && req.contains("method") && req["method"].is_string())
      methods.insert(req["method"].get<std::string>());
  }
  return methods;
}

// Also where the chain test below cannot run (no proving parameters).
TEST(GuideText, EveryMethodHasAWellFormedExample) {
  const Guide guide = read_guide(VE_GUIDE_PATH);
  for (const auto& p : guide.problems) ADD_FAILURE() << VE_GUIDE_PATH << ": " << p;
  const std::set<std::string> methods = methods_of(guide);
  for (const auto& m : kMethods) EXPECT_TRUE(methods.contains(m)) << "no example of " << m;
  for (const auto& ex : guide.examples) {
    if (ex.lang != "json") continue;
    EXPECT_TRUE(parse_json(ex.request).is_object()) << ex.name << ": the request is no JSON object";
    EXPECT_FALSE(parse_json(ex.answer).is_discarded()) << ex.name << ": the answer is no JSON";
  }
}

// ---- The served wallet and its chain ------------------------------------------

class GuideExamples : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped()) return;
    // Orchard only from the first block, as on Mainnet.
    start(1, 1);
    // One mined coin to the wallet, mature after 100 blocks.
    chain->mine(CoinbaseSpec{.transparent_address = taddr(seed, 0, 0)});
    chain->mine_n(100, blank());
  }

  void TearDown() override {
    server.halt();
    E2ETest::TearDown();
  }

  CoinbaseSpec blank() const { return CoinbaseSpec{.transparent_address = foreign_taddr}; }

  // The address-book entry with this label.
  Json entry(const std::string& label) {
    const Json book = server.client.call("list_deposit_addresses");
    for (const auto& e : book.value("addresses", Json::array()))
      if (e.value("label", "") == label) return e;
    ADD_FAILURE() << "no deposit address labelled " << label << ": " << server.client.last.body;
    return Json::object();
  }

  // An Orchard output to a book entry's unified address.
  ShieldedOut deposit(const std::string& label, uint64_t value, std::string_view memo = {}) {
    ShieldedOut o;
    o.value = value;
    if (!memo.empty()) {
      o.memo.fill(0);
      std::copy(memo.begin(), memo.end(), o.memo.begin());
    }
    const std::string text = entry(label).value("address", "");
    auto decoded = address::decode_unified(kNet, text);
    EXPECT_TRUE(decoded && *decoded && (*decoded)->orchard) << text;
    if (decoded && *decoded && (*decoded)->orchard) o.address = *(*decoded)->orchard;
    return o;
  }

  // What happens on the chain before the example of that name is sent.
  std::map<std::string, std::function<void()>> story() {
    return {
        // One deposit a block: the Orchard actions of one transaction come
        // in an order of the builder's choosing.
        {"pending-deposits",
         [this] {
           for (const auto& [label, value, memo] :
                std::vector<std::tuple<std::string, uint64_t, std::string>>{
                    {"customer-1001", 250'000'000, "invoice 7731"},
                    {"customer-1002", 120'000'000, ""},
                    {"customer-1001", 75'000'000, ""}}) {
             CoinbaseSpec b = blank();
             b.orchard = {deposit(label, value, memo)};
             chain->mine(b);
           }
           chain->mine(blank());
         }},
        {"list-deposits-page-1", [this] { chain->mine_n(20, blank()); }},
        {"confirmations", [this] { chain->mine(blank()); }},
        // The shield is mined, then a deposit that the reorganisation below
        // takes out of the chain again.
        {"list-deposits-low-minconf",
         [this] {
           chain->mine(blank());
           CoinbaseSpec b = blank();
           b.orchard = {deposit("customer-1002", 60'000'000)};
           chain->mine(b);
           chain->mine(blank());
         }},
        // The two blocks the last listing ended on are replaced by three.
        {"list-deposits-reorg", [this] { chain->reorg(2, {blank(), blank(), blank()}); }},
    };
  }

  ServerRunner server;
};

TEST_F(GuideExamples, EveryExampleAnswersAsTheGuideShows) {
  const Guide guide = read_guide(VE_GUIDE_PATH);
  for (const auto& p : guide.problems) ADD_FAILURE() << VE_GUIDE_PATH << ": " << p;
  ASSERT_TRUE(guide.problems.empty());
  ASSERT_FALSE(guide.examples.empty());

  // Every step of the story has its example.
  std::set<std::string> names;
  for (const auto& ex : guide.examples) names.insert(ex.name);
  auto steps = story();
  for (const auto& [name, step] : steps) EXPECT_TRUE(names.contains(name)) << "no example named " << name;

  server.start(std::move(*w), 21);
  w.reset();
  const auto& c = server.client;

  // The server's answers and the values it gave for the guide's, written to
  // the file VE_GUIDE_ANSWERS names (when it is set) for refreshing the guide
  // from one run.
  std::map<std::string, std::string> answers;
  Comparison cmp;
  // (tests/server_guide/refresh_guide.py puts them into the guide).
  struct Dump {
    const std::map<std::string, std::string>& answers;
    const Comparison& cmp;
    const std::string& token;
    ~Dump() {
      const char* path = std::getenv("VE_GUIDE_ANSWERS");
      if (!path) return;
      auto values = cmp.seen;
      values.erase(token);
      std::ofstream(path) << Json{{"answers", answers}, {"values", values}}.dump(2) << "\n";
    }
  } dump{answers, cmp, guide.token};
  // The guide's token stands for the server's.
  cmp.learn(guide.token, std::string(servertest::kToken), "token");

  for (const auto& ex : guide.examples) {
    SCOPED_TRACE("example " + ex.name + " (line " + std::to_string(ex.line) + " of the guide)");
    if (auto it = steps.find(ex.name); it != steps.end()) it->second();
    servertest::wait_synced(c, chain->height());
    cmp.differences.clear();

    const std::string request = cmp.substitute(ex.request);
    if (ex.lang == "json") {
      const OJ shown = parse_json(ex.answer);
      ASSERT_FALSE(shown.is_discarded()) << "the answer is no JSON";
      const OJ asked = parse_json(ex.request);
      ASSERT_TRUE(asked.is_object()) << "the request is no JSON object";
      // A cursor or txid a request passes on is one an earlier answer showed
      // (a request that is refused may pass anything).
      if (!shown.contains("error") && asked.contains("params") && asked["params"].is_object()) {
        for (const char* name : {"cursor", "txid"}) {
          const auto it = asked["params"].find(name);
          if (it != asked["params"].end() && it->is_string()) {
            EXPECT_TRUE(cmp.shown_before(it->get<std::string>()))
                << "the request's " << name << " " << it->dump() << " is in no earlier answer";
          }
        }
      }
      const auto a = c.raw(httpclient::post_text(c.token(), trim(request)));
      ASSERT_TRUE(servertest::well_formed(a));
      const OJ live = parse_json(a.body);
      answers[ex.name] = live.dump(2);
      cmp.compare(shown, live, "$", "");
      EXPECT_TRUE(cmp.differences.empty()) << [&] {
        std::string s;
        for (const auto& d : cmp.differences) s += "  " + d + "\n";
        return s + "the server answered:\n" + live.dump(2);
      }();
      continue;
    }

    // Raw HTTP: the request's head lines end in CR LF, and its
    // Content-Length must be the body's.
    const HttpText req = split_http(request);
    std::string raw;
    for (const auto& l : req.head) {
      raw += l + "\r\n";
      if (l.starts_with("Content-Length: ")) {
        EXPECT_EQ(l.substr(16), std::to_string(req.body.size())) << "the request's Content-Length";
      }
    }
    raw += "\r\n" + req.body;
    const auto a = c.raw(raw);
    ASSERT_TRUE(a.whole) << "no whole answer: " << a.head << a.body;
    answers[ex.name] = a.head + a.body;
    const HttpText shown = split_http(ex.answer);
    const HttpText live = split_http(a.head + a.body);
    EXPECT_EQ(shown.head, live.head) << "the answer's head";
    cmp.compare(parse_json(shown.body), parse_json(live.body), "$", "");
    EXPECT_TRUE(cmp.differences.empty()) << [&] {
      std::string s;
      for (const auto& d : cmp.differences) s += "  " + d + "\n";
      return s + "the server answered:\n" + a.head + a.body;
    }();
  }
}

}  // namespace
