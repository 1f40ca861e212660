// The exchange server's HTTP request reader: the input is what a client
// sends on one connection. The server must answer with one well-formed
// HTTP/1.1 response or close without one, within its time limits. Inputs
// that could name a method of the table are skipped (the table's wallet work
// is not what this tests); the seeds carry the bearer token, so requests
// reach the envelope.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "exchange/server/server.hpp"
#include "fuzz_support.hpp"
#include "server_support.hpp"

using fuzzsupport::require;

namespace {

server::ConnectionLimits short_limits() {
  server::ConnectionLimits l;
  l.read_timeout = std::chrono::milliseconds(200);
  l.write_timeout = std::chrono::milliseconds(200);
  l.header_deadline = std::chrono::milliseconds(300);
  l.body_deadline = std::chrono::milliseconds(500);
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static server::StateRef state = fuzzsupport::make_server_state(short_limits());
  const std::string_view input = fuzzsupport::text_of(data, size);
  if (fuzzsupport::may_name_table_method(input)) return 0;

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  const int big = 1 << 21;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  size_t off = 0;
  while (off < input.size()) {
    const ssize_t n = ::write(sv[0], input.data() + off, input.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  ::shutdown(sv[0], SHUT_WR);

  state->active_connections.store(1);
  server::handle_connection(state, server::Fd(sv[1]));
  require(state->active_connections.load() == 0, "the connection did not give back its slot");

  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(sv[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(sv[0]);
  if (out.empty()) return 0;
  require(out.starts_with("HTTP/1.1 "), "an answer that is not HTTP/1.1");
  const size_t head_end = out.find("\r\n\r\n");
  require(head_end != std::string::npos, "an answer without the end of its head");
  const size_t cl = out.find("Content-Length: ");
  require(cl != std::string::npos && cl < head_end, "an answer without Content-Length");
  const size_t length = std::strtoull(out.c_str() + cl + 16, nullptr, 10);
  require(out.size() - head_end - 4 == length, "an answer whose body is not Content-Length long");
  return 0;
}
