#pragma once
// The chat-completions stream of one queued run: a polling loop over what the
// run worker records in the state database, relaying the assistant's text as
// "chat.completion.chunk" events. A complete stream is one opening chunk
// (delta {"role": "assistant"}), the content chunks, one closing chunk
// (delta {} and finish reason "stop"), then the data "[DONE]".
//
// The stream never runs or touches the run: it reads the run's events after
// its cursor and, when there are none, the run's status; while the run is
// quiet it waits 500 ms between reads on a timer that holds no thread.
// Failed reads are reported inside the stream (the head has gone out with
// status 200), never as an HTTP error. A client that goes away drops the
// stream where it stands; the run goes on.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_server/response.hpp"

namespace kelvane::state {
class LocalState;
struct RunEventRecord;
struct RunRecord;
}  // namespace kelvane::state

namespace kelvane::daemon {

/// How long the stream waits before reading again while the run is quiet.
inline constexpr std::chrono::milliseconds kChatStreamPollInterval{500};

/// Where a stream reads a run's progress: the state database in the daemon,
/// a scripted feed in tests. Both reads may throw; the stream reports it.
class RunFeed {
 public:
  virtual ~RunFeed() = default;
  /// The run's events with an id above `cursor`, in ascending id order.
  virtual std::vector<state::RunEventRecord> events_after(std::string_view run_id,
                                                          std::int64_t cursor) const = 0;
  /// The run, or nothing when no run has the id.
  virtual std::optional<state::RunRecord> run(std::string_view run_id) const = 0;
};

/// The feed over the state database; every read opens its own connection.
std::shared_ptr<const RunFeed> state_run_feed(const state::LocalState& state);

/// The stream's state and its step. Used by one thread at a time.
class ChatCompletionStream {
 public:
  ChatCompletionStream(std::shared_ptr<const RunFeed> feed, std::string run_id, std::string model);

  struct Step {
    enum class Kind { Event, Wait, End };
    Kind kind = Kind::End;
    /// Set for `Kind::Event`.
    http_server::SseEvent event;
  };

  /// Runs until the stream has an event to send (`Event`), must wait for the
  /// run before reading again (`Wait`), or has sent everything (`End`).
  Step next();

 private:
  void queue_content(std::string text);
  /// Relays the content of `events` and moves the cursor past them.
  void relay(const std::vector<state::RunEventRecord>& events);
  /// The closing chunk and "[DONE]"; the stream is then finished.
  void queue_end();
  /// A failed read: its text as content, then the end.
  void queue_failure(std::string_view prefix, const std::exception& error);

  std::shared_ptr<const RunFeed> feed_;
  std::string run_id_;
  std::string model_;
  std::int64_t cursor_ = 0;
  std::deque<http_server::SseEvent> pending_;
  bool role_sent_ = false;
  bool content_sent_ = false;
  bool finished_ = false;
};

/// The event-stream answer (status 200) that runs `stream` on the server's
/// threads: events are sent as the steps yield them, each wait is a timer.
/// Nothing is read before the head goes out.
http_server::Response chat_completion_stream_response(std::shared_ptr<ChatCompletionStream> stream);

}  // namespace kelvane::daemon
