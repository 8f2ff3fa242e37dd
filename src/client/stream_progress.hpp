#pragma once
// One progress notice of a streamed chat completion (`StreamProgress`), by
// itself: what holds the latest notice need not know the rest of the
// stream's events (client/stream_events.hpp).

#include <cstdint>
#include <optional>
#include <string>

namespace kelvane::client {

/// One progress notice: a progress frame of the service, the notice that
/// the service tracks the request, or the notice of a retry.
struct StreamProgress {
  std::string message;
  std::optional<std::string> request_id;
  std::optional<std::string> status;
  std::optional<std::string> queue_summary;
  std::optional<std::string> milestone;
  std::optional<std::uint32_t> retry_count;
  std::optional<std::uint32_t> attempt;
  std::optional<std::uint32_t> max_retries;
  std::optional<std::uint64_t> next_delay_ms;

  bool operator==(const StreamProgress&) const = default;
};

}  // namespace kelvane::client
