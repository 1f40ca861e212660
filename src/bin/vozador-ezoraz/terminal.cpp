#include "bin/vozador-ezoraz/terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

namespace cli {

namespace {

// What one line of standard input or of the terminal may hold, line end
// included: far above any passphrase, phrase, key or answer.
constexpr size_t kMaxLine = 64 * 1024;
// What the rest of standard input (a message to sign) may hold.
constexpr size_t kMaxRest = 16 * 1024 * 1024;

util::WalletError line_too_long(std::string_view what) {
  return util::WalletError::io(std::string(what) + " line is too long (more than 65536 bytes)");
}

// ---- Standard input ---------------------------------------------------------

// Bytes read from standard input and not yet handed out. Secrets pass
// through it, so it wipes what it releases.
struct StdinBuffer {
  util::SecretText data;
  bool at_end = false;
};

StdinBuffer& stdin_buffer() {
  static StdinBuffer b;
  return b;
}

// Reads one chunk from standard input into the buffer; at the end of input
// sets `at_end`.
util::Status fill(StdinBuffer& b) {
  char chunk[4096];
  ssize_t n;
  do {
    n = ::read(STDIN_FILENO, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return util::fail(util::WalletError::from_io(errno));
  if (n == 0) {
    b.at_end = true;
    return {};
  }
  util::append_bytes(b.data, chunk, static_cast<size_t>(n));
  util::wipe(chunk, static_cast<size_t>(n));
  return {};
}

// Moves the first `n` bytes of the buffer to the end of `out`.
void take(StdinBuffer& b, size_t n, util::SecretText& out) {
  util::append_bytes(out, b.data.data(), n);
  const size_t rest = b.data.size() - n;
  std::memmove(b.data.data(), b.data.data() + n, rest);
  util::wipe(b.data.data() + rest, n);
  b.data.resize(rest);
}

// The next line of standard input with its line end; none at the end of
// input.
util::Result<std::optional<util::SecretText>> next_line() {
  StdinBuffer& b = stdin_buffer();
  size_t scanned = 0;
  for (;;) {
    const void* nl = b.data.size() > scanned ? std::memchr(b.data.data() + scanned, '\n', b.data.size() - scanned)
                                             : nullptr;
    if (nl != nullptr) {
      const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - b.data.data()) + 1;
      if (len > kMaxLine) return util::fail(line_too_long("standard input"));
      util::SecretText line;
      take(b, len, line);
      return line;
    }
    scanned = b.data.size();
    if (scanned > kMaxLine) return util::fail(line_too_long("standard input"));
    if (b.at_end) break;
    VE_TRY(fill(b));
  }
  if (b.data.empty()) return std::optional<util::SecretText>();
  util::SecretText line;
  take(b, b.data.size(), line);
  return line;
}

// ---- The terminal -------------------------------------------------------------

// The terminal's settings while a secret is typed, for the signal handler:
// whatever ends the process restores them first.
volatile sig_atomic_t g_tty_fd = -1;
struct termios g_tty_saved;
struct termios g_tty_hidden;

constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
struct sigaction g_old_actions[std::size(kRestoreSignals)];
bool g_installed[std::size(kRestoreSignals)];

extern "C" void restore_tty_and_reraise(int sig) {
  const int saved_errno = errno;
  const int fd = g_tty_fd;
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_tty_saved);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  // Only a stop comes back here, after SIGCONT: catch it again and hide the
  // typing again.
  struct sigaction again;
  std::memset(&again, 0, sizeof again);
  again.sa_handler = restore_tty_and_reraise;
  sigemptyset(&again.sa_mask);
  again.sa_flags = SA_RESTART;
  ::sigaction(sig, &again, nullptr);
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_tty_hidden);
  errno = saved_errno;
}

// Echo off on the terminal for its lifetime; the settings come back on every
// path out, signals included.
class HiddenInput {
 public:
  static util::Result<std::unique_ptr<HiddenInput>> start(int fd) {
    if (::tcgetattr(fd, &g_tty_saved) != 0) return util::fail(util::WalletError::from_io(errno));
    g_tty_hidden = g_tty_saved;
    g_tty_hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    g_tty_hidden.c_lflag |= ECHONL;
    auto h = std::unique_ptr<HiddenInput>(new HiddenInput(fd));
    g_tty_fd = fd;
    for (size_t i = 0; i < std::size(kRestoreSignals); ++i) {
      g_installed[i] = false;
      struct sigaction old;
      if (::sigaction(kRestoreSignals[i], nullptr, &old) != 0) continue;
      if (old.sa_handler == SIG_IGN) continue;  // ignored signals stay ignored
      struct sigaction act;
      std::memset(&act, 0, sizeof act);
      act.sa_handler = restore_tty_and_reraise;
      sigemptyset(&act.sa_mask);
      act.sa_flags = SA_RESTART;
      if (::sigaction(kRestoreSignals[i], &act, &g_old_actions[i]) == 0) g_installed[i] = true;
    }
    if (::tcsetattr(fd, TCSANOW, &g_tty_hidden) != 0) return util::fail(util::WalletError::from_io(errno));
    return h;
  }
  ~HiddenInput() {
    ::tcsetattr(fd_, TCSANOW, &g_tty_saved);
    for (size_t i = 0; i < std::size(kRestoreSignals); ++i)
      if (g_installed[i]) ::sigaction(kRestoreSignals[i], &g_old_actions[i], nullptr);
    g_tty_fd = -1;
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  explicit HiddenInput(int fd) : fd_(fd) {}
  int fd_;
};

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

util::Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::WalletError::from_io(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The prompt on the terminal device, then one line typed there without echo.
util::Result<util::SecretText> read_from_terminal(std::string_view prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return util::fail(util::WalletError::from_io(errno));
  FdCloser closer{fd};
  VE_TRY(write_all(fd, prompt));
  auto hidden = VE_TRYV(HiddenInput::start(fd));
  util::SecretText line;
  line.reserve(256);
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::WalletError::from_io(errno));
    }
    if (n == 0) {
      // End of input (Ctrl-D): the line so far; move past the prompt.
      (void)write_all(fd, "\n");
      break;
    }
    if (c == '\n') break;
    if (line.size() >= kMaxLine) return util::fail(line_too_long("terminal"));
    line.push_back(c);
    c = 0;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// ---- Output -------------------------------------------------------------------

// The first failure of a write to standard output (an error number, or -1
// when the stream only reports that it failed).
int g_out_error = 0;

void note_out_failure(int err) {
  if (g_out_error == 0) g_out_error = err != 0 ? err : -1;
}

}  // namespace

// ---- Secrets ------------------------------------------------------------------

util::Result<util::SecretText> read_secret(std::string_view prompt, std::string_view env_var) {
  const std::string name(env_var);
  if (const char* v = std::getenv(name.c_str()); v != nullptr) {
    util::SecretText value = util::secret_text(v);
    if (util::utf8_valid_prefix(util::view(value)) == value.size()) return value;
  }
  if (::isatty(STDIN_FILENO) == 1) return read_from_terminal(prompt);
  auto line = VE_TRYV(next_line());
  if (!line) return util::SecretText{};
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) {
    line->back() = 0;
    line->pop_back();
  }
  return std::move(*line);
}

util::Result<util::SecretText> read_passphrase(bool confirm) {
  util::SecretText pass = VE_TRYV(read_secret("Wallet passphrase: ", "TWALLET_PASSPHRASE"));
  if (confirm && std::getenv("TWALLET_PASSPHRASE") == nullptr) {
    util::SecretText repeat = VE_TRYV(read_secret("Repeat passphrase: ", "__never__"));
    if (repeat.size() != pass.size() || (!pass.empty() && sodium_memcmp(repeat.data(), pass.data(), pass.size()) != 0))
      return util::fail(util::WalletError::internal("passphrases do not match"));
  }
  if (pass.empty()) return util::fail(util::WalletError::internal("empty passphrase"));
  return pass;
}

// ---- Lines of standard input --------------------------------------------------

util::Result<std::optional<std::string>> read_stdin_line() {
  auto line = VE_TRYV(next_line());
  if (!line) return std::optional<std::string>();
  if (!line->empty() && line->back() == '\n') line->pop_back();
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return std::optional<std::string>(std::in_place, line->begin(), line->end());
}

util::Result<std::string> read_stdin_rest() {
  StdinBuffer& b = stdin_buffer();
  while (!b.at_end) {
    if (b.data.size() > kMaxRest)
      return util::fail(util::WalletError::io("standard input is too long (more than 16 MiB)"));
    VE_TRY(fill(b));
  }
  if (b.data.size() > kMaxRest)
    return util::fail(util::WalletError::io("standard input is too long (more than 16 MiB)"));
  std::string rest(b.data.begin(), b.data.end());
  util::wipe(b.data);
  b.data.clear();
  return rest;
}

// ---- Output -------------------------------------------------------------------

void print_out(std::string_view text) {
  if (g_out_error != 0 || text.empty()) return;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) note_out_failure(errno);
}

void print_err(std::string_view text) {
  // Nothing reports a failure to write the error stream itself.
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

util::Status finish_output() {
  // The stream buffer first, while its error number can still be had; the
  // standard stream writes through it.
  if (g_out_error == 0) {
    errno = 0;
    if (std::fflush(stdout) != 0) note_out_failure(errno);
  }
  std::cout.flush();
  if (g_out_error == 0 && (std::ferror(stdout) != 0 || std::cout.bad())) note_out_failure(0);
  if (g_out_error > 0) return util::fail(util::WalletError::from_io(g_out_error));
  if (g_out_error < 0) return util::fail(util::WalletError::io("writing to standard output failed"));
  return {};
}

}  // namespace cli
