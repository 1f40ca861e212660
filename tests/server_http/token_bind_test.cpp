// The bearer token file and the checked bind.
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <vector>

#include "server_http/http_support.hpp"
#include "util/text.hpp"

namespace httptest {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, so blank lines, spaces and "\r\n" come back exactly as
// stored; a file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Replaces the file's contents byte for byte; binary mode keeps "\r\n" and the lone high byte
// written below unchanged.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// The "sub" folder is not made by the test, yet the first call must succeed and leave a file
// there.
TEST(TokenFile, CreatesAPrivateFileOfSixtyFourHexDigitsAndReadsItBackUnchanged) {
  testsupport::TempDir dir;
  const fs::path p = dir.path() / "sub" / "w.wallet.rpc-token";
  auto first = server::load_or_create_token(p);
  ASSERT_TRUE(first) << first.error().message();
  const std::string token(util::view(*first));
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(util::is_hex(token));
  // Lowering changes nothing only if every hex letter is already lower case.
  EXPECT_EQ(util::ascii_lower(token), token);
  // The file holds the token and a single newline, nothing more.
  EXPECT_EQ(read_text(p), token + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, and 0600 means the owner alone may read and
  // write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second call on the existing file reads it back rather than writing a new token, so both the
  // value and the file's text stay the same.
  auto second = server::load_or_create_token(p);
  ASSERT_TRUE(second);
  EXPECT_EQ(util::view(*second), token);
  EXPECT_EQ(read_text(p), token + "\n");

  // Another missing file gets another token.
  auto other = server::load_or_create_token(dir.path() / "other");
  ASSERT_TRUE(other);
  EXPECT_NE(util::view(*other), token);
}

TEST(TokenFile, ReadsTheTrimmedTextOrRefusesAnEmptyOne) {
  testsupport::TempDir dir;
  const fs::path p = dir.path() / "token";
  // Surrounding blank lines, spaces and the "\r\n" are trimmed away; the inner text need not be
  // hex ('g' to 'j' are not hex digits), so a token written by hand is kept as it stands.
  write_text(p, "\n\n  abcdefghij0123456789 \r\n\n");
  auto t = server::load_or_create_token(p);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(util::view(*t), "abcdefghij0123456789");

  // Whitespace alone trims to nothing: the call fails as Internal and does not replace the file
  // with a fresh token.
  write_text(p, " \n\t\r\n ");
  t = server::load_or_create_token(p);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, util::ErrorKind::Internal);
  EXPECT_EQ(t.error().message(), "internal error: " + p.string() + " is empty");
  EXPECT_EQ(read_text(p), " \n\t\r\n ");  // left as it was
}

TEST(TokenFile, UnreadableFilesAreIoErrorsAndNothingIsCreated) {
  testsupport::TempDir dir;
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  // A folder at the token path cannot be read as a file, so the error is Io, and no token file is
  // made inside it.
  auto t = server::load_or_create_token(folder);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, util::ErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));

  const fs::path latin1 = dir.path() / "latin1";
  // The lone byte 0xe9 is not valid UTF-8, and such a file fails as Io rather than being trimmed
  // and used.
  write_text(latin1, "caf\xe9-0123456789abcdef");
  t = server::load_or_create_token(latin1);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, util::ErrorKind::Io);
}

TEST(Bind, AllowsLoopbackOnlyUnlessToldAndNeedsALongEnoughToken) {
  const std::string refusal = ": the exchange server listens on 127.0.0.1 unless --allow-non-loopback is given";
  struct Case {
    server::SocketAddress listen;
    bool allow;
    std::string token;
    std::optional<util::ErrorKind> fails;
    std::string text;  // the refusal's carried text
  };
  const std::string tok16(16, 'k');
  const std::vector<Case> cases = {
      {{"127.0.0.1", 0, false}, false, tok16, std::nullopt, ""},
      {{"127.0.0.2", 0, false}, false, tok16, std::nullopt, ""},
      {{"::1", 0, true}, false, tok16, std::nullopt, ""},
      {{"0.0.0.0", 8735, false}, false, tok16, util::ErrorKind::NonLoopbackRpc, "0.0.0.0:8735" + refusal},
      {{"::ffff:127.0.0.1", 8735, true}, false, tok16, util::ErrorKind::NonLoopbackRpc,
       "[::ffff:127.0.0.1]:8735" + refusal},
      {{"::", 8735, true}, false, tok16, util::ErrorKind::NonLoopbackRpc, "[::]:8735" + refusal},
      {{"128.0.0.1", 8735, false}, false, tok16, util::ErrorKind::NonLoopbackRpc, "128.0.0.1:8735" + refusal},
      // The address is looked at before the token.
      {{"0.0.0.0", 8735, false}, false, "short", util::ErrorKind::NonLoopbackRpc, "0.0.0.0:8735" + refusal},
      {{"0.0.0.0", 0, false}, true, tok16, std::nullopt, ""},
      {{"127.0.0.1", 0, false}, false, std::string(15, 'k'), util::ErrorKind::Internal,
       "the auth token must be at least 16 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen.to_text() + " token " + c.token);
    server::ServerConfig config;
    config.listen = c.listen;
    config.allow_non_loopback = c.allow;
    config.token = util::secret_text(c.token);
    auto l = server::bind(config);
    // A refusal leaves no listener, so only its kind and carried text are compared.
    if (c.fails) {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().kind, *c.fails);
      EXPECT_EQ(l.error().text, c.text);
      continue;
    }
    ASSERT_TRUE(l) << l.error().message();
    // The bound socket reports the host and address family asked for, with port 0 replaced by the
    // one the system chose.
    auto local = l->local_address();
    ASSERT_TRUE(local) << local.error().message();
    EXPECT_EQ(local->host, c.listen.host);
    EXPECT_EQ(local->ipv6, c.listen.ipv6);
    EXPECT_NE(local->port, 0);
  }
}

TEST(Bind, APortInUseIsAnIoError) {
  auto config = test_config();
  auto first = server::bind(config);
  ASSERT_TRUE(first);
  // The first listener stays open until the test ends, so binding its actual port again collides.
  config.listen.port = first->local_address()->port;
  auto second = server::bind(config);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, util::ErrorKind::Io);
}

TEST(Bind, AddressTexts) {
  EXPECT_EQ((server::SocketAddress{"127.0.0.1", 8735, false}.to_text()), "127.0.0.1:8735");
  EXPECT_EQ((server::SocketAddress{"::1", 18735, true}.to_text()), "[::1]:18735");
  // The long IPv6 form is printed in its compressed form.
  EXPECT_EQ((server::SocketAddress{"0:0:0:0:0:0:0:1", 1, true}.to_text()), "[::1]:1");
}

}  // namespace
}  // namespace httptest
