#pragma once
// What a streamed chat completion hands its caller while the reply arrives
// (`StreamChatEvent`) and the progress notices among them (`StreamProgress`).
// The decoding of one event-stream payload is in `stream_chunk_outcome.hpp`.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/stream_callback.hpp"
#include "client/stream_progress.hpp"

namespace kelvane::client {

/// The names of a reply's tool calls as one report gives them. The reports
/// of one streamed reply share one list that grows by appending, so that
/// reporting one more call copies none of the names before it: a reply of
/// many calls costs time linear in their number, not quadratic. A list is
/// read on the thread that builds it (the stream's callback runs there).
class ToolCallNames {
 public:
  ToolCallNames() = default;
  ToolCallNames(std::vector<std::string> names);  // NOLINT: implicit on purpose
  ToolCallNames(std::initializer_list<std::string> names);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::string& operator[](std::size_t i) const { return (*list_)[i]; }
  std::vector<std::string> to_vector() const;

  bool operator==(const ToolCallNames& other) const;
  bool operator==(const std::vector<std::string>& other) const;

  /// The growing list of one reply: `names()` gives what it holds now, and
  /// stays so while the list grows at its end; a change anywhere else
  /// copies the list first when a report still shares it.
  class Builder {
   public:
    void insert(std::size_t at, std::string name);
    void set(std::size_t at, std::string name);
    const std::string& operator[](std::size_t i) const { return (*list_)[i]; }
    ToolCallNames names() const { return ToolCallNames(list_, list_->size()); }

   private:
    void own();
    std::shared_ptr<std::vector<std::string>> list_ = std::make_shared<std::vector<std::string>>();
  };

 private:
  ToolCallNames(std::shared_ptr<const std::vector<std::string>> list, std::size_t size)
      : list_(std::move(list)), size_(size) {}

  std::shared_ptr<const std::vector<std::string>> list_;
  std::size_t size_ = 0;
};

struct StreamChatEvent {
  /// Text to append to the draft reported so far.
  struct Delta {
    std::string text;
    bool operator==(const Delta&) const = default;
  };
  /// The whole draft, replacing what was reported; empty clears it.
  struct DraftSync {
    std::string text;
    bool operator==(const DraftSync&) const = default;
  };
  /// The names of every tool call so far (as normalised for display, in
  /// ascending stream index), or of the calls recovered from the text;
  /// replaces the last list. Reported when the list changes, not for every
  /// fragment of arguments.
  struct ToolCalls {
    ToolCallNames names;
    bool operator==(const ToolCalls&) const = default;
  };
  struct Progress {
    StreamProgress progress;
    bool operator==(const Progress&) const = default;
  };
  /// The stream's end marker arrived.
  struct Done {
    bool operator==(const Done&) const = default;
  };

  std::variant<Delta, DraftSync, ToolCalls, Progress, Done> value;

  bool operator==(const StreamChatEvent&) const = default;
};

}  // namespace kelvane::client
