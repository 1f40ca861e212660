// Placeholder bodies so that the command line links until the real command
// bodies are merged; every one fails with "not built yet".
#include "bin/vozador-ezoraz/commands.hpp"

namespace cli {

namespace {
// Every body below ignores its arguments and returns this failure: an internal WalletError with
// the text "not built yet". The dispatcher passes it on like any other command result.
util::Status stub() { return util::fail(util::WalletError::internal("not built yet")); }
}  // namespace

// The three wallet-creating bodies receive the NewWallet the dispatcher built, with the network,
// path and node settings, and use none of it.
util::Status run_new(const NewWallet&) { return stub(); }
util::Status run_restore(const cmd::Restore&, const NewWallet&) { return stub(); }
util::Status run_import_viewing_key(const cmd::ImportViewingKey&, const NewWallet&) { return stub(); }
util::Status run_sign_message(chainspec::Network) { return stub(); }
// From here on the dispatcher has already read the passphrase and opened the wallet before the
// body runs. It also prints the unmade payments again after this failure.
util::Status run_import(const cmd::Import&, wallet::Wallet&) { return stub(); }
util::Status run_addresses(wallet::Wallet&) { return stub(); }
util::Status run_balance(wallet::Wallet&) { return stub(); }
util::Status run_history(const cmd::History&, wallet::Wallet&) { return stub(); }
util::Status run_receive(const cmd::Receive&, wallet::Wallet&) { return stub(); }
util::Status run_status(wallet::Wallet&) { return stub(); }
util::Status run_sync(wallet::Wallet&) { return stub(); }
util::Status run_z_address(const cmd::ZAddress&, wallet::Wallet&) { return stub(); }
util::Status run_unified_address(const cmd::UnifiedAddress&, wallet::Wallet&) { return stub(); }
util::Status run_rescan(const cmd::Rescan&, wallet::Wallet&) { return stub(); }
util::Status run_viewing_key(const cmd::ViewingKey&, wallet::Wallet&) { return stub(); }

}  // namespace cli
