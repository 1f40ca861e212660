/*
 * Reads a file's raw bytes in binary mode; a stream that failed to open yields an empty string.
 */
#include "support/files.hpp"

#include <fstream>
#include <iterator>

namespace testsupport {

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
