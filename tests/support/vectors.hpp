// Loading the shared public test vectors.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// The folder of the shared test vectors.
std::filesystem::path vectors_dir();
// Reads a whole file (binary).
std::string read_file(const std::filesystem::path& p);
// A zcash/*.json vector file as rows of objects keyed by the column names
// (the first row names the source, the second the columns).
std::vector<nlohmann::json> zcash_rows(const std::string& file);
// Hex text to bytes; fails the test on bad hex.
std::vector<uint8_t> unhex(const std::string& hex);

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
