// Reading, writing and comparing stored node settings.
#include <array>
#include <vector>

#include "records/rpc_config.hpp"

namespace records {

namespace {

// Indexed by the numeric value of NodeMode, so the order must stay Public, OwnNode, Custom to
// match 0, 1 and 2; read_node_mode casts the matched index back through the same order.
constexpr std::array<std::string_view, 3> kModeNames{"Public", "OwnNode", "Custom"};

// The components of a path as a path library sees them: a leading slash is
// the root, empty components vanish, "." counts only at the very start.
std::vector<std::string_view> path_components(std::string_view path) {
  // For "/a//./b/" the root "/" is pushed, then "a"; the empty piece of the doubled slash, the
  // inner "." and the empty piece after the trailing slash are dropped, giving {"/", "a", "b"}.
  // Without a leading slash a first "." is kept, so "./x" gives {".", "x"} and does not match "x".
  // An empty path gives no components.
  std::vector<std::string_view> out;
  size_t pos = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back("/");
    pos = 1;
  }
  bool at_start = out.empty();
  // The <= bound runs one more round after the last slash so the final component is taken; pos
  // then passes the end and the loop stops.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    if (!part.empty() && !(part == "." && !at_start)) out.push_back(part);
    at_start = false;
    pos = next + 1;
  }
  return out;
}

}  // namespace

std::string_view node_mode_name(NodeMode m) { return kModeNames[static_cast<size_t>(m)]; }

JResult<NodeMode> read_node_mode(JsonReader& r) {
  auto idx = r.read_enum(kModeNames);
  if (!idx) return std::unexpected(std::move(idx).error());
  return static_cast<NodeMode>(*idx);
}

bool RpcConfig::operator==(const RpcConfig& o) const {
  // The plain member comparisons come first; the cookie paths are split only when everything else
  // matches and both are present.
  if (timeout_secs != o.timeout_secs || url != o.url || mode != o.mode) return false;
  if (cookie_path.has_value() != o.cookie_path.has_value()) return false;
  if (!cookie_path) return true;
  return path_components(*cookie_path) == path_components(*o.cookie_path);
}

std::expected<void, std::string> RpcConfig::write_json(JsonWriter& w) const {
  w.begin_object();
  w.member("url", url);
  w.key("cookie_path");
  if (cookie_path) {
    if (!is_valid_utf8(*cookie_path)) return std::unexpected("path contains invalid UTF-8 characters");
    w.string(*cookie_path);
  } else {
    w.null();
  }
  w.member("timeout_secs", timeout_secs);
  w.key("mode");
  w.string(node_mode_name(mode));
  w.end_object();
  // One check of the writer's state after the object is closed covers the URL and the other text
  // it refused.
  if (!w.ok()) return std::unexpected(std::string(kInvalidUtf8Text));
  return {};
}

namespace {
const RecordDesc<RpcConfig, 4> kRpcConfig{
    "RpcConfig",
    {{
        {"url", Presence::Required, [](JsonReader& r, RpcConfig& c) { return r.read_into(c.url); }},
        {"cookie_path", Presence::Optional,
         [](JsonReader& r, RpcConfig& c) -> JStatus {
           // take_null tells whether the value is a JSON null; a null clears the path, anything
           // else must read as a string.
           auto n = r.take_null();
           if (!n) return std::unexpected(std::move(n).error());
           if (*n) {
             c.cookie_path.reset();
             return {};
           }
           std::string p;
           VE_JTRY(r.read_string(p, "path string"));
           c.cookie_path = std::move(p);
           return {};
         }},
        {"timeout_secs", Presence::Defaulted,
         [](JsonReader& r, RpcConfig& c) { return r.read_into(c.timeout_secs); }},
        {"mode", Presence::Defaulted,
         [](JsonReader& r, RpcConfig& c) -> JStatus {
           auto m = read_node_mode(r);
           if (!m) return std::unexpected(std::move(m).error());
           c.mode = *m;
           return {};
         }},
    }}};
}  // namespace

JResult<RpcConfig> RpcConfig::from_json(JsonReader& r) {
  RpcConfig c;
  // The same values as the member initializers; the Defaulted timeout_secs and mode keep them when
  // their keys do not set them.
  c.timeout_secs = 15;
  c.mode = NodeMode::OwnNode;
  VE_JTRY(read_record(r, kRpcConfig, c));
  return c;
}

}  // namespace records
