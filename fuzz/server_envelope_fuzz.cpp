// The exchange server's body reader and JSON-RPC envelope: any body gives a
// value or the reader's error; every request gives exactly one reply object
// carrying "jsonrpc" "2.0", the request's id, and either a result or an
// error with an integer code and a message, and the reply can be written.
// Requests that name a method of the table are not dispatched.
#include <cstdint>
#include <string>

#include "exchange/server/server.hpp"
#include "fuzz_support.hpp"
#include "server_support.hpp"

using fuzzsupport::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static server::StateRef state = fuzzsupport::make_server_state();
  const std::string_view body = fuzzsupport::text_of(data, size);
  auto req = server::parse_body(body);
  if (!req) {
    require(!req.error().empty(), "an empty parse error");
    return 0;
  }
  if (req->is_object()) {
    auto m = req->find("method");
    if (m != req->end() && m->is_string() && fuzzsupport::is_table_method(m->get<std::string>())) return 0;
  }
  const server::Json reply = server::handle_request(*state, *req);
  require(reply.is_object(), "a reply that is not an object");
  require(reply.value("jsonrpc", server::Json()) == "2.0", "a reply without jsonrpc 2.0");
  const server::Json id = req->is_object() && req->contains("id") ? (*req)["id"] : server::Json(nullptr);
  require(reply.contains("id") && reply["id"] == id, "a reply with another id");
  require(reply.contains("result") != reply.contains("error"), "a reply with both or neither result and error");
  if (reply.contains("error")) {
    const auto& e = reply["error"];
    require(e.is_object() && e.contains("code") && e["code"].is_number_integer() && e.contains("message") &&
                e["message"].is_string(),
            "an error without an integer code and a message");
  }
  try {
    (void)reply.dump();
  } catch (const server::Json::exception&) {
    fuzzsupport::fail("a reply that cannot be written");
  }
  return 0;
}
