// The end of a run: its exit status and what goes to standard error, from
// the command's result, the writing of its output, and the transactions the
// node took meanwhile. Once a transaction has left, no later failure may read
// as "nothing was paid".
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"

namespace cli {

// Records that the node took the transaction `txid` during this run.
void note_sent(std::string txid);
// The transactions the node took during this run, in order.
const std::vector<std::string>& sent_in_run();

struct RunEnd {
  int status = 0;
  std::string err;  // for standard error; empty when nothing is to be said
};

// A failed command ends with status 1 and its "error: " line, which names
// the transactions already sent. A command that did its work but whose
// output could not be written ends with status 1 and the output error when
// nothing was sent; when a transaction left, with status 0 (running it again
// would pay twice) and a line that names the transactions.
RunEnd end_of_run(const util::Status& result, const util::Status& output, const std::vector<std::string>& sent);

}  // namespace cli
