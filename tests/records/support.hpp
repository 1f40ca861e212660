// Helpers of the record tests: read a text as one record and write it back.
#pragma once

#include <string>
#include <string_view>

#include "records/json.hpp"
#include "records/wallet_data.hpp"

namespace recordtest {

// The record read from text and written back, or "E:" and the reader's text.
template <class T>
std::string reread(std::string_view text) {
  auto r = records::parse_text<T>(text);
  if (!r) return "E:" + r.error();
  if constexpr (std::is_same_v<T, records::WalletData> || std::is_same_v<T, records::RpcConfig>) {
    util::SecretText buf;
    records::JsonWriter w(buf);
    auto st = r->write_json(w);
    if (!st) return "W:" + st.error();
    return std::string(buf.begin(), buf.end());
  } else {
    return records::to_json_text(*r);
  }
}

}  // namespace recordtest
