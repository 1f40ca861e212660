// Where wallet files live by default.
#pragma once

#include <filesystem>

#include "chainspec/network.hpp"

namespace storage {

// The user's data directory: XDG_DATA_HOME when set to an absolute path, else
// ".local/share" in the home directory (HOME when set and not empty, else the
// account entry's home), else ".".
std::filesystem::path user_data_dir();

// The folder "vozador-ezoraz" in the user's data directory.
std::filesystem::path app_data_dir();

// The network's default wallet file, e.g. ".../vozador-ezoraz/testnet.wallet".
std::filesystem::path default_wallet_path(chainspec::Network net);

}  // namespace storage
