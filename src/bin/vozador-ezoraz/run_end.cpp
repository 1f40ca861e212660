#include "bin/vozador-ezoraz/run_end.hpp"

#include <utility>

namespace cli {

namespace {

std::vector<std::string>& sent_list() {
  static std::vector<std::string> sent;
  return sent;
}

// "transaction A was sent and is recorded in the wallet, so do not send it
// again", or the same of "transactions A, B and C".
std::string sent_phrase(const std::vector<std::string>& sent) {
  if (sent.size() == 1)
    return "transaction " + sent[0] + " was sent and is recorded in the wallet, so do not send it again";
  std::string ids;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (i != 0) ids += i + 1 == sent.size() ? " and " : ", ";
    ids += sent[i];
  }
  return "transactions " + ids + " were sent and are recorded in the wallet, so do not send them again";
}

}  // namespace

void note_sent(std::string txid) { sent_list().push_back(std::move(txid)); }

const std::vector<std::string>& sent_in_run() { return sent_list(); }

RunEnd end_of_run(const util::Status& result, const util::Status& output, const std::vector<std::string>& sent) {
  if (!result) {
    std::string line = "error: " + result.error().message();
    if (!sent.empty()) line += "; " + sent_phrase(sent);
    return {1, line + "\n"};
  }
  if (!output) {
    if (sent.empty()) return {1, "error: " + output.error().message() + "\n"};
    return {0, "the result could not be written (" + output.error().message() + "), but the payment was made: " +
                   sent_phrase(sent) + "\n"};
  }
  return {0, {}};
}

}  // namespace cli
