// Node settings as the wallet stores them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "chainspec/network.hpp"
#include "util/error.hpp"

namespace records {

enum class NodeMode : uint8_t { Public = 0, OwnNode = 1, Custom = 2 };

struct RpcConfig {
  std::string url;
  // The node's cookie file (raw path bytes); only read in OwnNode mode.
  std::optional<std::string> cookie_path;
  uint64_t timeout_secs = 15;
  NodeMode mode = NodeMode::OwnNode;

  bool operator==(const RpcConfig&) const = default;

  // Constructors of the three kinds of node settings (src/rpc).
  static RpcConfig own_node(chainspec::Network net);
  static util::Result<RpcConfig> custom(std::string_view url);
  static util::Result<RpcConfig> public_node(chainspec::Network net);
  // "public node {}", "your node at {}" or "node at {}" with the URL.
  std::string describe() const;
};

}  // namespace records
