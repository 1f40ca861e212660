/*
 * Turns a parsed command line into a run. main parses the arguments; run settles the network, the
 * wallet path and the node settings, then visits the command variant. The wallet-creating commands
 * get a NewWallet carrying the settings for new wallets, and SignMessage gets only the network.
 * Every other command first goes through open_for_command, which reads the passphrase, checks the
 * wallet's network and applies the global options. Unmade payments are printed after opening and
 * again after the command. main then finishes the output and takes the exit status and the last
 * message from end_of_run.
 */
#include "bin/vozador-ezoraz/dispatch.hpp"

#include <csignal>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "bin/vozador-ezoraz/commands.hpp"
#include "bin/vozador-ezoraz/parse.hpp"
#include "bin/vozador-ezoraz/run_end.hpp"
#include "bin/vozador-ezoraz/terminal.hpp"
#include "storage/paths.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "wallet/wallet.hpp"

namespace cli {

namespace {

// True when T is the same type as any of Ts, a fold over is_same_v.
template <class T, class... Ts>
constexpr bool is_one_of = (std::is_same_v<T, Ts> || ...);

// Tells the user, once each, of the payments the wallet found not made.
void print_unmade_payments(wallet::Wallet& w) {
  for (const wallet::UnmadePayment& u : w.take_unmade_payments()) {
    // The txid, the payee and the reason all pass through sanitize_display before they reach the
    // terminal; the amount is formatted by format_amount.
    std::string line = "payment " + util::sanitize_display(u.txid) + " of " + util::format_amount(u.amount) +
                       " TLN to " + util::sanitize_display(u.to);
    // never_sent chooses the ending: either "was never sent", or "was not made after all" followed
    // by the reason.
    if (u.never_sent)
      line += " was never sent";
    else
      line += " was not made after all: " + util::sanitize_display(u.reason);
    print_err(line + "; its coins are spendable again\n");
  }
}

}  // namespace

util::Result<NodeSettings> select_node_settings(const Cli& cli, chainspec::Network network) {
  using records::NodeMode;
  using records::RpcConfig;
  // Any of --rpc-url, --cookie or --no-cookie implies the own-node mode.
  const bool own_implied = cli.rpc_url.has_value() || cli.cookie.has_value() || cli.no_cookie;
  std::optional<NodeMode> mode;
  // Precedence: an explicit --node wins; failing that, the own-node options imply OwnNode; failing
  // that, --node-url alone implies Custom. With none of these, mode stays empty and no explicit
  // settings are made.
  if (cli.node) {
    mode = VE_TRYV(parse_node_mode(*cli.node));
    // e.g. "--node public --cookie f" is refused here.
    if (own_implied && *mode != NodeMode::OwnNode)
      return util::fail(
          util::WalletError::invalid_node_url("--rpc-url, --cookie and --no-cookie are for --node own"));
  } else if (own_implied) {
    mode = NodeMode::OwnNode;
  } else if (cli.node_url) {
    mode = NodeMode::Custom;
  }

  NodeSettings out;
  if (mode) {
    switch (*mode) {
      case NodeMode::OwnNode: {
        RpcConfig c = RpcConfig::own_node(network);
        // The options override the network's own-node defaults. --no-cookie is applied after
        // --cookie, so giving both leaves no cookie path.
        if (cli.rpc_url) c.url = *cli.rpc_url;
        if (cli.cookie) c.cookie_path = cli.cookie->native();
        if (cli.no_cookie) c.cookie_path.reset();
        out.explicit_settings = std::move(c);
        break;
      }
      case NodeMode::Public:
        out.explicit_settings = VE_TRYV(RpcConfig::public_node(network));
        break;
      case NodeMode::Custom:
        // Reached for --node custom given without --node-url.
        if (!cli.node_url) return util::fail(util::WalletError::invalid_node_url("--node custom needs --node-url"));
        out.explicit_settings = VE_TRYV(RpcConfig::custom(*cli.node_url));
        break;
    }
  }
  // New wallets always get settings: the explicit ones, else the public node when the network has
  // one, else the own-node defaults. An opened wallet receives only explicit_settings.
  if (out.explicit_settings) {
    out.for_new_wallet = *out.explicit_settings;
  } else if (auto pub = RpcConfig::public_node(network)) {
    out.for_new_wallet = std::move(*pub);
  } else {
    out.for_new_wallet = RpcConfig::own_node(network);
  }
  return out;
}

util::Result<wallet::Wallet> open_for_command(const Cli& cli, chainspec::Network network,
                                              const std::filesystem::path& path,
                                              const std::optional<records::RpcConfig>& explicit_settings) {
  // The passphrase is read before the wallet file is opened.
  util::SecretText passphrase = VE_TRYV(read_passphrase(false));
  wallet::Wallet w = VE_TRYV(wallet::Wallet::open(path, util::view(passphrase)));
  // A wallet of another network is refused before any setting is applied to it.
  if (w.network() != network)
    return util::fail(util::WalletError::wrong_network(std::string(chainspec::network_name(w.network())), network));
  if (explicit_settings) VE_TRY(w.set_node(*explicit_settings));
  if (cli.testnet_allow_unshielded_coinbase) VE_TRY(w.set_allow_unshielded_coinbase(true));
  // Both Regtest-only flags fail with an internal error on other networks. set_shielded_only
  // returns nothing to check, while set_orchard_only can fail.
  if (cli.regtest_shielded_only) {
    if (network != chainspec::Network::Regtest)
      return util::fail(util::WalletError::internal(
          "--regtest-shielded-only is for Regtest; Mainnet and the Testnet follow their own rule"));
    w.set_shielded_only(true);
  }
  if (cli.regtest_orchard_only) {
    if (network != chainspec::Network::Regtest)
      return util::fail(util::WalletError::internal(
          "--regtest-orchard-only is for Regtest; Mainnet and the Testnet follow their own rule"));
    VE_TRY(w.set_orchard_only(true));
  }
  if (w.watch_only()) print_err("(watch-only wallet: it cannot spend)\n");
  print_unmade_payments(w);
  return w;
}

util::Status run(Cli cli) {
  // The network, the path and the node settings are settled before the command is looked at, so a
  // bad --network or node option fails every command, SignMessage included.
  const chainspec::Network network = VE_TRYV(parse_network(cli.network));
  const std::filesystem::path path = cli.wallet ? *cli.wallet : storage::default_wallet_path(network);
  NodeSettings settings = VE_TRYV(select_node_settings(cli, network));

  return std::visit(
      [&](auto& c) -> util::Status {
        using T = std::decay_t<decltype(c)>;
        // The choice is made at compile time. Every command type not named in the two branches
        // above must match one line of the chain below, because the inner lambda has no return
        // after it.
        if constexpr (is_one_of<T, cmd::New, cmd::Restore, cmd::ImportViewingKey>) {
          // for_new_wallet is moved into nw; only one branch runs for a call, so the move happens
          // once.
          const NewWallet nw{network, path, std::move(settings.for_new_wallet)};
          if constexpr (std::is_same_v<T, cmd::New>) return run_new(nw);
          if constexpr (std::is_same_v<T, cmd::Restore>) return run_restore(c, nw);
          if constexpr (std::is_same_v<T, cmd::ImportViewingKey>) return run_import_viewing_key(c, nw);
        } else if constexpr (std::is_same_v<T, cmd::SignMessage>) {
          return run_sign_message(network);
        } else {
          // VE_TRYV returns early when opening fails, so the command body never runs on an
          // unopened wallet.
          wallet::Wallet w = VE_TRYV(open_for_command(cli, network, path, settings.explicit_settings));
          // The immediately invoked lambda holds on to the result, so the unmade payments can be
          // printed before it is returned.
          const util::Status done = [&]() -> util::Status {
            if constexpr (std::is_same_v<T, cmd::Import>) return run_import(c, w);
            if constexpr (std::is_same_v<T, cmd::Addresses>) return run_addresses(w);
            if constexpr (std::is_same_v<T, cmd::Balance>) return run_balance(w);
            if constexpr (std::is_same_v<T, cmd::History>) return run_history(c, w);
            if constexpr (std::is_same_v<T, cmd::Receive>) return run_receive(c, w);
            if constexpr (std::is_same_v<T, cmd::Send>) return run_send(c, w);
            if constexpr (std::is_same_v<T, cmd::Sweep>) return run_sweep(c, w);
            if constexpr (std::is_same_v<T, cmd::Status>) return run_status(w);
            if constexpr (std::is_same_v<T, cmd::Sync>) return run_sync(w);
            if constexpr (std::is_same_v<T, cmd::ZAddress>) return run_z_address(c, w);
            if constexpr (std::is_same_v<T, cmd::UnifiedAddress>) return run_unified_address(c, w);
            if constexpr (std::is_same_v<T, cmd::Shield>) return run_shield(c, w);
            if constexpr (std::is_same_v<T, cmd::MoveToOrchard>) return run_move_to_orchard(c, w);
            if constexpr (std::is_same_v<T, cmd::Rescan>) return run_rescan(c, w);
            if constexpr (std::is_same_v<T, cmd::ViewingKey>) return run_viewing_key(c, w);
            if constexpr (std::is_same_v<T, cmd::DepositAddress>) return run_deposit_address(c, w);
            if constexpr (std::is_same_v<T, cmd::DepositAddresses>) return run_deposit_addresses(c, w);
            if constexpr (std::is_same_v<T, cmd::Deposits>) return run_deposits(c, w);
            if constexpr (std::is_same_v<T, cmd::Received>) return run_received(c, w);
            if constexpr (std::is_same_v<T, cmd::Serve>) return run_serve(c, w);
          }();
          // Also after a failed command: what the wallet found stands.
          print_unmade_payments(w);
          return done;
        }
      },
      cli.command);
}

int main(int argc, const char* const* argv) {
  // A reader that goes away (`... | head -1`) makes writes fail with EPIPE
  // instead of killing the process; the failure is reported like any other.
  std::signal(SIGPIPE, SIG_IGN);

  auto parsed = parse_command_line(argc, argv);
  // parse_command_line yields either an exit status or a Cli. A nonzero status is returned as it
  // is, with nothing more written.
  if (const int* status = std::get_if<int>(&parsed)) {
    if (*status != 0) return *status;
    // Help or version: it counts only once it is written.
    if (auto out = finish_output(); !out) {
      print_err("error: " + out.error().message() + "\n");
      return 1;
    }
    return 0;
  }
  // The Cli is moved, since run takes it by value.
  const util::Status result = run(std::move(std::get<Cli>(parsed)));
  // Even a failed command's partial output is flushed; its own error wins.
  const util::Status out = finish_output();
  // A transaction the node took is named whatever failed after it.
  const RunEnd end = end_of_run(result, out, sent_in_run());
  // end_of_run decides both the final error text and the exit status, from the command's result,
  // the output's result and whether a transaction was sent.
  print_err(end.err);
  return end.status;
}

}  // namespace cli
