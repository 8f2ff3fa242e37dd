/*
 * Builds one error whose text also travels along as its friendly message marker.
 */
#include "app/commands/service/not_available.hpp"

namespace kelvane::app {

Error not_available_error(const std::string& what) {
  std::string text = what + " is not available in this build.";
  // Takes the text before the return moves it away.
  FriendlyMessageError marker(text);
  return Error(std::move(text), std::move(marker));
}

}  // namespace kelvane::app
