/*
 * Test-data helpers: the vectors folder fixed at build time, whole-file reads, zcash vector files
 * turned into rows of column-keyed objects, hex decoding, and a temporary folder removed with its
 * owner. Failures throw std::runtime_error, which the running test reports.
 */
#include "support/vectors.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/hex.hpp"

namespace testsupport {

std::filesystem::path vectors_dir() { return VE_VECTORS_DIR; }

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<nlohmann::json> zcash_rows(const std::string& file) {
  const auto all = nlohmann::json::parse(read_file(vectors_dir() / "zcash" / file));
  std::vector<nlohmann::json> rows;
  // Fewer than two rows means there is no column row, so there are no data rows either.
  if (all.size() < 2) return rows;
  std::vector<std::string> cols;
  // The column row is one text: names separated by ", ".
  std::string names = all[1].at(0).get<std::string>();
  std::stringstream ss(names);
  // Leading spaces are stripped from each comma-split name, so "a, b" gives "a" and "b"; an
  // all-space piece becomes an empty name.
  for (std::string c; std::getline(ss, c, ',');) {
    const auto b = c.find_first_not_of(' ');
    cols.push_back(b == std::string::npos ? "" : c.substr(b));
  }
  for (size_t i = 2; i < all.size(); ++i) {
    nlohmann::json row = nlohmann::json::object();
    // A row shorter than the column list leaves the missing keys out, and cells past the last
    // column are dropped.
    for (size_t k = 0; k < cols.size() && k < all[i].size(); ++k) row[cols[k]] = all[i][k];
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<uint8_t> unhex(const std::string& hex) {
  auto v = util::from_hex(hex);
  if (!v) throw std::runtime_error("bad hex in test data: " + hex.substr(0, 40));
  return *v;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ve-test-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in the buffer, so afterwards tmpl holds the path it created.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
