// The node's answers as the typed node methods read them. A loopback HTTP
// server in this process answers every request with the input: its first
// byte picks the method and the HTTP status, the rest is the answer's body.
// Every method must end with a value or an error; no answer may crash it.
// The JSON-RPC answer readers also run on the body directly, and the fast
// reader of answers is checked against the general parser.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.hpp"
#include "records/json.hpp"
#include "records/transparent.hpp"
#include "rpc/client.hpp"
#include "rpc/node.hpp"

using fuzzsupport::require;

namespace {

std::mutex g_mu;
int g_status = 200;
std::string g_body;

bool read_request(int fd, std::string& buf) {
  // Headers, then Content-Length bytes of body.
  char chunk[4096];
  for (;;) {
    const size_t head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t length = 0;
      const size_t cl = buf.find("Content-Length: ");
      if (cl != std::string::npos && cl < head_end) length = std::strtoull(buf.c_str() + cl + 16, nullptr, 10);
      if (buf.size() >= head_end + 4 + length) {
        buf.erase(0, head_end + 4 + length);
        return true;
      }
    }
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

void serve(int fd) {
  std::string buf;
  while (read_request(fd, buf)) {
    std::string answer;
    {
      std::lock_guard lock(g_mu);
      answer = "HTTP/1.1 " + std::to_string(g_status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(g_body.size()) + "\r\n\r\n" + g_body;
    }
    size_t off = 0;
    while (off < answer.size()) {
      const ssize_t n = ::write(fd, answer.data() + off, answer.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  ::close(fd);
}

uint16_t start_server() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0) std::abort();
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread([s] {
    for (;;) {
      const int c = ::accept(s, nullptr, nullptr);
      if (c < 0) continue;
      std::thread(serve, c).detach();
    }
  }).detach();
  return ntohs(a.sin_port);
}

const std::string& node_url() {
  static const std::string url = "http://127.0.0.1:" + std::to_string(start_server());
  return url;
}

rpc::NodeClient make_client(bool custom) {
  records::RpcConfig cfg;
  cfg.url = node_url();
  cfg.timeout_secs = 5;
  cfg.mode = custom ? records::NodeMode::Custom : records::NodeMode::OwnNode;
  rpc::ClientTuning tuning;
  tuning.pause = [](std::chrono::milliseconds) {};
  auto client = rpc::NodeClient::create(cfg, tuning);
  require(client.has_value(), "a loopback client cannot be made");
  return std::move(*client);
}

constexpr int kStatuses[] = {200, 200, 200, 200, 500, 404, 503, 429};

void call_method(rpc::NodeClient& c, unsigned which) {
  const std::vector<std::string> addrs = {"tmBsTi2xWTjUdEXnuTceL7fecEQKeWaPDJd"};
  switch (which % 12) {
    case 0: (void)c.get_block_hash(7); break;
    case 1: (void)c.tip_height(); break;
    case 2: (void)c.get_raw_mempool(); break;
    case 3: (void)c.get_address_txids(addrs, 1, 100); break;
    case 4: (void)c.get_address_utxos_raw(addrs); break;
    case 5: (void)c.get_address_utxos(addrs); break;
    case 6: (void)c.send_raw_transaction("00", std::string(64, 'a')); break;
    case 7: (void)c.peer_count(); break;
    case 8: (void)c.health(); break;
    case 9: (void)c.check_node(chainspec::Network::Testnet, true); break;
    case 10: (void)c.check_node(chainspec::Network::Regtest, true); break;
    default: {
      std::vector<std::pair<std::string, rpc::Json>> items = {{"getblockhash", rpc::Json::array({1})},
                                                              {"getblockhash", rpc::Json::array({2})}};
      auto r = c.call_batch(items);
      if (r) require(r->size() == items.size(), "a batch gives another number of results");
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body = fuzzsupport::text_of(data + 1, size - 1);
  {
    std::lock_guard lock(g_mu);
    g_status = kStatuses[(data[0] >> 4) % std::size(kStatuses)];
    g_body.assign(body);
  }

  // The readers of the answer's pieces, without the network.
  (void)rpc::error_excerpt(body);
  // The fast reader gives what the general parser gives, or leaves the text
  // to it.
  if (auto quick = rpc::detail::quick_parse(body, 127)) {
    rpc::Json full;
    try {
      full = rpc::Json::parse(body.begin(), body.end());
    } catch (const rpc::Json::exception&) {
      require(false, "the fast reader accepts what the parser refuses");
    }
    require(*quick == full && quick->dump() == full.dump(), "the fast reader reads another value");
  }
  {
    records::JsonReader r(body);
    std::vector<records::NodeUtxo> utxos;
    (void)r.read_into(utxos);
  }

  // Clients keep their connections between inputs; the batch call gets a
  // fresh one, since a bad batch answer turns batching off for a client's
  // life.
  const bool custom = data[0] & 1;
  const unsigned which = data[0] >> 1;
  if (which % 12 == 11) {
    auto fresh = make_client(custom);
    call_method(fresh, which);
  } else {
    static rpc::NodeClient clients[2] = {make_client(false), make_client(true)};
    call_method(clients[custom], which);
  }
  return 0;
}
