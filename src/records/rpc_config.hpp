// Node settings as the wallet stores them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "chainspec/network.hpp"
#include "records/json.hpp"
#include "util/error.hpp"

namespace records {

enum class NodeMode : uint8_t { Public = 0, OwnNode = 1, Custom = 2 };

// "Public", "OwnNode", "Custom".
std::string_view node_mode_name(NodeMode m);
JResult<NodeMode> read_node_mode(JsonReader& r);

struct RpcConfig {
  std::string url;
  // The node's cookie file (raw path bytes); only read in OwnNode mode.
  std::optional<std::string> cookie_path;
  uint64_t timeout_secs = 15;
  NodeMode mode = NodeMode::OwnNode;

  // Equal time-outs, URLs byte for byte, modes, and cookie paths compared
  // component by component (repeated and trailing slashes and inner "."
  // components do not count; ".." is not resolved).
  bool operator==(const RpcConfig&) const;

  // Compact JSON of the settings; fails for a cookie path that is not valid
  // UTF-8 ("path contains invalid UTF-8 characters") and for any other text
  // the reader would refuse (kInvalidUtf8Text).
  std::expected<void, std::string> write_json(JsonWriter& w) const;
  static JResult<RpcConfig> from_json(JsonReader& r);
  static constexpr std::string_view expecting() { return "struct RpcConfig"; }

  // Constructors of the three kinds of node settings (src/rpc).
  static RpcConfig own_node(chainspec::Network net);
  static util::Result<RpcConfig> custom(std::string_view url);
  static util::Result<RpcConfig> public_node(chainspec::Network net);
  // "public node {}", "your node at {}" or "node at {}" with the URL.
  std::string describe() const;
};

}  // namespace records
