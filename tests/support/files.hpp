#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// The bytes of the file at `path` (empty when it cannot be read).
std::string file_bytes(const std::filesystem::path& path);

}  // namespace testsupport
