// The JSON-RPC 2.0 layer: one reply value for every request.
#include <string>
#include <utility>

#include "exchange/server/server.hpp"
#include "records/json.hpp"

namespace server {

std::expected<Json, std::string> parse_body(std::string_view body) {
  // The wallet's own reader checks the text first: its error texts are the
  // ones clients see, and it builds nothing, so a hostile body costs no
  // memory before it is known to be one well-formed value.
  records::JsonReader reader(body, kMaxJsonDepth);
  if (auto st = reader.ignore_value(); !st) return std::unexpected(st.error().text());
  if (auto st = reader.end(); !st) return std::unexpected(st.error().text());
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
}

Json error_reply(Json id, int64_t code, std::string_view message, std::optional<Json> data) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::string(message);
  if (data) error["data"] = std::move(*data);
  Json reply = Json::object();
  reply["error"] = std::move(error);
  reply["id"] = std::move(id);
  reply["jsonrpc"] = "2.0";
  return reply;
}

namespace {

// The data member of a wallet error: its kind, its message and the values
// some kinds carry.
Json wallet_error_data(const util::WalletError& e, const std::string& message) {
  Json data = Json::object();
  data["kind"] = std::string(e.name());
  data["message"] = message;
  switch (e.kind) {
    case util::ErrorKind::InsufficientFunds:
      data["needed"] = e.a;
      data["spendable"] = e.b;
      break;
    case util::ErrorKind::FeeCapExceeded:
      data["fee"] = e.a;
      data["cap"] = e.b;
      break;
    case util::ErrorKind::Rpc:
      data["code"] = e.code;
      break;
    default:
      break;
  }
  return data;
}

}  // namespace

Json handle_request(ServerState& state, const Json& request) {
  Json id = nullptr;
  if (request.is_object()) {
    if (auto it = request.find("id"); it != request.end()) id = *it;
  }
  const Json* method = nullptr;
  if (request.is_object()) {
    if (auto it = request.find("method"); it != request.end() && it->is_string()) method = &*it;
  }
  if (!method) return error_reply(std::move(id), -32600, "invalid request: no method");

  static const Json kNoParams = Json::object();
  const Json* params = &kNoParams;
  if (auto it = request.find("params"); it != request.end() && !it->is_null()) {
    if (!it->is_object()) return error_reply(std::move(id), -32602, "params must be an object (named parameters)");
    params = &*it;
  }

  const std::string& name = method->get_ref<const std::string&>();
  DispatchResult result = dispatch(state, name, *params);
  if (result) {
    Json reply = Json::object();
    reply["id"] = std::move(id);
    reply["jsonrpc"] = "2.0";
    reply["result"] = std::move(*result);
    return reply;
  }
  return std::visit(
      [&](auto& e) -> Json {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, MethodNotFound>) {
          return error_reply(std::move(id), -32601, "method not found: " + name);
        } else if constexpr (std::is_same_v<T, InvalidParams>) {
          return error_reply(std::move(id), -32602, "invalid params: " + e.text);
        } else {
          const std::string message = e.message();
          return error_reply(std::move(id), -32000, message, wallet_error_data(e, message));
        }
      },
      result.error());
}

}  // namespace server
