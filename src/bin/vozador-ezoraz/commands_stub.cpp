// Placeholder bodies so that the command line links until the real command
// bodies are merged; every one fails with "not built yet".
#include "bin/vozador-ezoraz/commands.hpp"

namespace cli {

namespace {
util::Status stub() { return util::fail(util::WalletError::internal("not built yet")); }
}  // namespace

util::Status run_send(const cmd::Send&, wallet::Wallet&) { return stub(); }
util::Status run_sweep(const cmd::Sweep&, wallet::Wallet&) { return stub(); }
util::Status run_shield(const cmd::Shield&, wallet::Wallet&) { return stub(); }
util::Status run_move_to_orchard(const cmd::MoveToOrchard&, wallet::Wallet&) { return stub(); }

}  // namespace cli
