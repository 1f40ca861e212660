// Replacing a file so that a reader, or the next run after a crash, finds
// either the whole old file or the whole new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "util/error.hpp"

namespace storage {

// Writes `bytes` to a temporary file beside `target` (its file name followed
// by ".tmp" and the process id), created afresh with mode 0o600, flushes it,
// renames it over `target` and flushes the directory. Missing parent
// directories are created (mode 0o777, less the umask). On failure the target
// is left as it was and no temporary file remains.
util::Status write_atomic(const std::filesystem::path& target, std::span<const uint8_t> bytes);
util::Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The temporary file's path used by write_atomic for `target`.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Removes the temporary files that writers of `target` killed mid-write left
// behind: regular files (never links or folders) beside it whose name is
// exactly the target's file name, ".tmp" and decimal digits. Nothing else is
// touched. Only for a caller that holds the target's lock, so that no writer
// is running; failures are ignored (a leftover file only takes space).
void remove_stale_temp_files(const std::filesystem::path& target);

// The file a path names once symbolic links in its last component are
// followed, link after link (relative targets from the link's folder), at
// most 40 of them; the path itself when it is no link or does not exist. A
// file replaced through a link is the file the link names: the link stays.
// Io for a longer chain or a failed lookup.
util::Result<std::filesystem::path> resolve_links(const std::filesystem::path& path);

// Creates `dir` with every missing level (mode 0o777, less the umask); an
// empty path is nothing to do.
util::Status create_parent_dirs(const std::filesystem::path& dir);

}  // namespace storage
