#include "client/streaming/sse_events.hpp"

#include <fmt/core.h>

#include "error/error.hpp"
#include "text/unicode.hpp"

namespace kelvane::client {

namespace {

constexpr std::string_view kCrlfSeparator = "\r\n\r\n";
constexpr std::string_view kLfSeparator = "\n\n";

Error event_too_large() {
  return Error(fmt::format("stream sent more than {} MiB without ending an SSE event",
                           SseEventDecoder::kMaxPendingBytes >> 20),
               AnswerTooLarge{});
}

std::size_t back_off(std::size_t searched_to, std::size_t pattern_size) {
  return searched_to >= pattern_size - 1 ? searched_to - (pattern_size - 1) : 0;
}

// The values of one field over the lines of an event, joined with "\n";
// a single value is kept as a view, several are copied into `joined`.
class FieldValues {
 public:
  explicit FieldValues(std::string& joined) : joined_(joined) { joined_.clear(); }
  void add(std::string_view value) {
    if (count_ == 0) {
      single_ = value;
    } else {
      if (count_ == 1) joined_.assign(single_);
      joined_ += '\n';
      joined_ += value;
    }
    ++count_;
  }
  bool empty() const { return count_ == 0; }
  std::string_view value() const { return count_ == 1 ? single_ : std::string_view(joined_); }

 private:
  std::string& joined_;
  std::string_view single_;
  std::size_t count_ = 0;
};

}  // namespace

bool SseEventDecoder::find_event(std::size_t& end, std::size_t& separator) {
  const std::string_view buf(buffer_);
  // A "\r\n\r\n" anywhere wins over an earlier "\n\n".
  std::size_t from = std::max(head_, crlf_searched_);
  std::size_t pos = buf.find(kCrlfSeparator, from);
  if (pos != std::string_view::npos) {
    end = pos;
    separator = kCrlfSeparator.size();
    crlf_searched_ = pos;
    return true;
  }
  crlf_searched_ = back_off(buf.size(), kCrlfSeparator.size());
  from = std::max(head_, lf_searched_);
  pos = buf.find(kLfSeparator, from);
  if (pos != std::string_view::npos) {
    end = pos;
    separator = kLfSeparator.size();
    lf_searched_ = pos;
    return true;
  }
  lf_searched_ = back_off(buf.size(), kLfSeparator.size());
  return false;
}

void SseEventDecoder::drain(const OnPayload& on_payload, const OnPayload& on_error) {
  std::size_t end = 0;
  std::size_t separator = 0;
  bool go_on = true;
  while (go_on && find_event(end, separator)) {
    if (end - head_ > kMaxPendingBytes) throw event_too_large();
    const std::string_view event = std::string_view(buffer_).substr(head_, end - head_);
    head_ = end + separator;

    // Lines end at "\n"; a "\r" before it belongs to a "\r\n" line end, and
    // one more "\r" at the end of a line is dropped as well.
    FieldValues data(joined_);
    FieldValues error(joined_error_);
    std::size_t line_start = 0;
    while (line_start <= event.size()) {
      std::size_t line_end = event.find('\n', line_start);
      const bool terminated = line_end != std::string_view::npos;
      if (!terminated) line_end = event.size();
      std::string_view line = event.substr(line_start, line_end - line_start);
      if (terminated && line.ends_with('\r')) line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with("data:")) data.add(text::trim_start(line.substr(5)));
      if (line.starts_with("error:")) error.add(text::trim_start(line.substr(6)));
      if (!terminated) break;
      line_start = line_end + 1;
    }
    if (!error.empty()) {
      if (on_error) go_on = on_error(error.value());
    } else if (!data.empty()) {
      go_on = on_payload(data.value());
    }
  }
  compact();
  // Events left undrained by a stop are complete; only an unfinished one
  // can grow.
  if (go_on && buffer_.size() > kMaxPendingBytes) throw event_too_large();
}

void SseEventDecoder::compact() {
  if (head_ == 0) return;
  buffer_.erase(0, head_);
  crlf_searched_ = crlf_searched_ > head_ ? crlf_searched_ - head_ : 0;
  lf_searched_ = lf_searched_ > head_ ? lf_searched_ - head_ : 0;
  head_ = 0;
}

std::vector<std::string> drain_sse_events(std::string& buffer) {
  SseEventDecoder decoder;
  decoder.push(buffer);
  std::vector<std::string> payloads;
  decoder.drain([&](std::string_view payload) {
    payloads.emplace_back(payload);
    return true;
  });
  buffer.assign(decoder.pending());
  return payloads;
}

}  // namespace kelvane::client
