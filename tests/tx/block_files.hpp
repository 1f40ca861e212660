// The shared real blocks, as bytes.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "support/vectors.hpp"

namespace txtest {

// A block file's short name and its decoded bytes; tests key and trace blocks by the name.
struct BlockFile {
  std::string name;  // e.g. "main-1-687-106"
  std::vector<uint8_t> bytes;
};

// Files ending in .bin are taken as raw bytes; any other file is hex text whose whitespace is
// stripped before decoding.
inline std::vector<uint8_t> load_block(const std::filesystem::path& p) {
  std::string raw = testsupport::read_file(p);
  if (p.extension() == ".bin") return {raw.begin(), raw.end()};
  raw.erase(std::remove_if(raw.begin(), raw.end(), [](unsigned char c) { return std::isspace(c); }), raw.end());
  return testsupport::unhex(raw);
}

inline std::vector<BlockFile> all_blocks() {
  std::vector<BlockFile> out;
  for (const auto& e : std::filesystem::directory_iterator(testsupport::vectors_dir() / "blocks")) {
    const std::string file = e.path().filename().string();
    if (!file.starts_with("block-")) continue;
    // substr(6) drops the "block-" prefix from the stem, so "block-main-1-687-106.hex" is named
    // "main-1-687-106".
    out.push_back({e.path().stem().string().substr(6), load_block(e.path())});
  }
  // Sorting by name keeps the order independent of the directory listing.
  std::sort(out.begin(), out.end(), [](const BlockFile& a, const BlockFile& b) { return a.name < b.name; });
  return out;
}

}  // namespace txtest
