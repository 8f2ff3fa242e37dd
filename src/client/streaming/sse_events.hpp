#pragma once
// Framing of a server-sent event stream into data payloads. Only what the
// chat stream needs: events end at a blank line ("\r\n\r\n" is looked for
// first, anywhere in the pending text, and only then "\n\n"), and only lines
// starting with exactly "data:" count; their values (leading white space
// removed) are joined with "\n". An event with an "error:" line (llama.cpp
// reports a failure inside the stream so) is an error event instead: its
// error values, joined the same way, go to the error callback and its data
// lines are ignored. Event names, ids, retry hints, comments and events
// without data or error yield nothing.
//
// Incremental: text is appended as it arrives and each `drain` looks only
// at bytes it has not searched before, so a long event that trickles in
// costs time in proportion to its length, not to its length squared.
// Each event is capped: a stream that sends more than `kMaxPendingBytes`
// without ending an event fails (carrying `AnswerTooLarge`).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/transport/answer_limit.hpp"

namespace kelvane::client {

class SseEventDecoder {
 public:
  static constexpr std::size_t kMaxPendingBytes = kMaxAnswerBytes;

  /// Appends received text.
  void push(std::string_view text) { buffer_.append(text); }

  /// Takes every complete event out of the pending text, in stream order,
  /// and calls `on_payload` with the payload of each one that has data (the
  /// view is valid during the call only). `on_payload` returns false to stop
  /// early: the events after that one stay undrained. Throws `Error` with
  /// `AnswerTooLarge` when an event, or the unfinished tail left over,
  /// exceeds `kMaxPendingBytes`. An error event goes to `on_error` (with the
  /// same contract) when one is given, and is skipped otherwise.
  using OnPayload = std::function<bool(std::string_view payload)>;
  void drain(const OnPayload& on_payload, const OnPayload& on_error = {});

  /// The text not yet taken out as events.
  std::string_view pending() const { return std::string_view(buffer_).substr(head_); }

 private:
  /// Where the next complete event ends (`end`) and how long its separator
  /// is; false when none is complete yet.
  bool find_event(std::size_t& end, std::size_t& separator);
  void compact();

  std::string buffer_;
  std::size_t head_ = 0;  // start of the first event not yet taken out
  // No "\r\n\r\n" (resp. "\n\n") starts before these offsets.
  std::size_t crlf_searched_ = 0;
  std::size_t lf_searched_ = 0;
  std::string joined_;        // scratch for payloads of several data lines
  std::string joined_error_;  // the same for error lines
};

/// Removes every complete event from the front of `buffer` and returns the
/// payloads of those that have data, in stream order; an unfinished tail
/// stays in `buffer`. The one-shot form of `SseEventDecoder`.
std::vector<std::string> drain_sse_events(std::string& buffer);

}  // namespace kelvane::client
