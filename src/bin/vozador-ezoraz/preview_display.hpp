// What the user sees before a payment is signed: the preview block and the
// question that only an explicit "yes" answers.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "wallet/preview.hpp"

namespace cli {

// The question after the preview block.
inline constexpr std::string_view kConfirmPrompt = "Send? Type 'yes' to confirm: ";

// The preview block: a title and seven or eight aligned lines, each ending in
// a newline.
std::string preview_text(const wallet::Preview& preview);
// True exactly when the answer, without white space at either end, is "yes".
bool answer_confirms(std::string_view answer);
// Prints the block and the question, flushes, and reads one line of standard
// input. End of input is a refusal; a flush or read failure (an answer that
// is not UTF-8 among them) is Io.
util::Result<bool> confirm_preview(const wallet::Preview& preview);

}  // namespace cli
