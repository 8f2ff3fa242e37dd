/*
 * Gives up a mutex wait when a stop is requested, turns a marker file into a number with 0 for
 * whatever cannot be read as one, and moves a context handle's fields into its outgoing record.
 */
#include "session/store/sync_support.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "enums/enum_names.hpp"
#include "error/error.hpp"
#include "fs/read_file.hpp"
#include "log/best_effort.hpp"
#include "task/wait.hpp"
#include "text/unicode.hpp"

namespace kelvane::session {

std::unique_lock<std::mutex> lock_session_for_sync(std::mutex& sync_lock, const std::stop_token& stop) {
  constexpr auto kPoll = std::chrono::milliseconds(10);
  std::unique_lock lock(sync_lock, std::try_to_lock);
  while (!lock.owns_lock()) {
    // A stop is noticed only between tries: a mutex that is free at the first try is taken even
    // when `stop` is already requested.
    if (task::sleep_for(kPoll, stop)) throw Error("cancelled");
    lock.try_lock();
  }
  return lock;
}

std::uint64_t read_generation_marker(const std::filesystem::path& path) noexcept {
  std::optional<std::string> text;
  try {
    text = fs::read_file_if_exists(path);
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::session", "read generation marker");
    return 0;
  }
  if (!text) return 0;  // none written yet
  std::string_view digits = text::trim(*text);
  // `std::from_chars` accepts no leading "+", so one is dropped by hand: "+12" reads as 12, while
  // "++12" fails the digit check below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // 18446744073709551616 is one more than 64 bits hold: `ec` reports the overflow and the result
  // is 0, not a wrapped number.
  return ec == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

protocol::RemoteContextHandlePush context_handle_push(context::ContextHandle handle) {
  protocol::RemoteContextHandlePush push;
  push.handle_id = std::move(handle.metadata.id);
  push.handle_kind = std::string(enums::to_string(handle.metadata.kind));
  push.label = std::move(handle.metadata.label);
  push.payload = std::move(handle.payload);
  push.byte_size = handle.metadata.byte_size;
  return push;
}

}  // namespace kelvane::session
