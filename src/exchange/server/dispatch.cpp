// Placeholder until the method table lands.
#include "exchange/server/server.hpp"

namespace server {

DispatchResult dispatch(ServerState&, std::string_view method, const Json&) {
  if (method == "final_confirmations") return Json(kFinalConfirmations);
  return std::unexpected(ServerError(MethodNotFound{}));
}

}  // namespace server
