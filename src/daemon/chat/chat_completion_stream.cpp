#include "daemon/chat/chat_completion_stream.hpp"

#include <utility>

#include "daemon/chat/chat_bridge.hpp"
#include "log/best_effort.hpp"
#include "state/local_state.hpp"
#include "state/records.hpp"
#include "state/run_store.hpp"

namespace kelvane::daemon {

namespace {

class StateRunFeed final : public RunFeed {
 public:
  explicit StateRunFeed(state::LocalState state) : state_(std::move(state)) {}
  std::vector<state::RunEventRecord> events_after(std::string_view run_id,
                                                  std::int64_t cursor) const override {
    return state_.runs().list_run_event_rows_after(run_id, cursor);
  }
  std::optional<state::RunRecord> run(std::string_view run_id) const override {
    return state_.runs().get_run(run_id);
  }

 private:
  state::LocalState state_;
};

bool chat_run_has_ended(const state::RunRecord& run) {
  return run.status == "completed" || run.status == "failed" || run.status == "cancelled";
}

/// Sends what the stream yields until it must wait or has ended; a wait
/// re-enters from a timer, so a quiet stream holds no thread.
void pump_chat_stream(const std::shared_ptr<ChatCompletionStream>& stream,
                      const http_server::EventSender& sender) {
  try {
    while (sender.is_open()) {
      auto step = stream->next();
      switch (step.kind) {
        case ChatCompletionStream::Step::Kind::Event:
          if (!sender.send_event(step.event)) return;
          break;
        case ChatCompletionStream::Step::Kind::Wait:
          sender.after(kChatStreamPollInterval, [stream, sender] { pump_chat_stream(stream, sender); });
          return;
        case ChatCompletionStream::Step::Kind::End:
          sender.close();
          return;
      }
    }
  } catch (...) {
    log::best_effort_failed("kelvane::daemon", "pump chat completion stream");
    // Only an allocation failure can get here; nothing more can be said on
    // the stream, so end it rather than let the exception reach the server.
    sender.close();
  }
}

}  // namespace

std::shared_ptr<const RunFeed> state_run_feed(const state::LocalState& state) {
  return std::make_shared<StateRunFeed>(state);
}

ChatCompletionStream::ChatCompletionStream(std::shared_ptr<const RunFeed> feed, std::string run_id,
                                           std::string model)
    : feed_(std::move(feed)), run_id_(std::move(run_id)), model_(std::move(model)) {}

void ChatCompletionStream::queue_content(std::string text) {
  pending_.push_back(chat_completion_content_chunk(run_id_, model_, std::move(text)));
  content_sent_ = true;
}

void ChatCompletionStream::relay(const std::vector<state::RunEventRecord>& events) {
  for (const auto& row : events) {
    cursor_ = row.id;
    if (auto text = chat_completion_content_for_run_event(row.event, content_sent_))
      queue_content(std::move(*text));
  }
}

void ChatCompletionStream::queue_end() {
  pending_.push_back(chat_completion_stop_chunk(run_id_, model_));
  pending_.push_back(http_server::SseEvent{.event = std::nullopt, .id = std::nullopt, .data = "[DONE]"});
  finished_ = true;
}

void ChatCompletionStream::queue_failure(std::string_view prefix, const std::exception& error) {
  queue_content(std::string(prefix) + error.what());
  queue_end();
}

ChatCompletionStream::Step ChatCompletionStream::next() {
  for (;;) {
    if (!pending_.empty()) {
      Step step{Step::Kind::Event, std::move(pending_.front())};
      pending_.pop_front();
      return step;
    }
    if (finished_) return Step{Step::Kind::End, {}};
    if (!role_sent_) {
      pending_.push_back(chat_completion_role_chunk(run_id_, model_));
      role_sent_ = true;
      continue;
    }

    std::vector<state::RunEventRecord> events;
    try {
      events = feed_->events_after(run_id_, cursor_);
    } catch (const std::exception& e) {
      queue_failure("Run event stream failed: ", e);
      continue;
    }
    if (!events.empty()) {
      relay(events);
      continue;
    }

    std::optional<state::RunRecord> run;
    try {
      run = feed_->run(run_id_);
    } catch (const std::exception& e) {
      queue_failure("Run lookup failed: ", e);
      continue;
    }
    // A run that cannot be found yet is waited for like one still going.
    if (!run || !chat_run_has_ended(*run)) return Step{Step::Kind::Wait, {}};

    // The worker may have stored events between the empty read above and
    // the final status; read once more so that no answer text is lost.
    try {
      relay(feed_->events_after(run_id_, cursor_));
    } catch (const std::exception& e) {
      queue_failure("Run event stream failed: ", e);
      continue;
    }
    if (!content_sent_) {
      if (auto text = terminal_chat_completion_content(*run)) queue_content(std::move(*text));
    }
    queue_end();
  }
}

http_server::Response chat_completion_stream_response(std::shared_ptr<ChatCompletionStream> stream) {
  return http_server::Response::event_stream(
      [stream = std::move(stream)](http_server::EventSender sender) { pump_chat_stream(stream, sender); });
}

}  // namespace kelvane::daemon
