#pragma once
// When the event loop draws. A frame is drawn only when something asked for
// one (a key, a report of the running turn, a resize, the passing time of a
// running turn), so an idle interface paints nothing. Frames asked for in
// quick succession go out at once for a short burst (a key and the first
// pieces of an answer show without delay), then at most 60 a second while a
// stream of reports keeps asking: the reports are applied as they come and
// each frame shows all of them.
//
// This is a token bucket kept as one time point, the moment from which the
// bucket will be full again: a frame may go when that moment is less than
// a burst's worth of frame intervals ahead.

#include <chrono>
#include <cstdint>
#include <optional>

namespace kelvane::tui {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  /// The steady rate: one frame per interval.
  static constexpr Clock::duration kInterval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'000'000'000 / 60));
  /// How many frames may follow each other without waiting.
  static constexpr std::int64_t kBurst = 8;

  /// Something changed: the next frame is wanted.
  void request() { wanted_ = true; }
  bool wanted() const { return wanted_; }

  /// Whether a wanted frame may be drawn at `now`.
  bool due(Clock::time_point now) const { return wanted_ && now >= earliest(); }

  /// When the wanted frame may be drawn (`now` or later); none when no
  /// frame is wanted.
  std::optional<Clock::time_point> next_frame_at(Clock::time_point now) const {
    if (!wanted_) return std::nullopt;
    return now >= earliest() ? now : earliest();
  }

  /// A frame was drawn at `now`.
  void drawn(Clock::time_point now) {
    wanted_ = false;
    full_again_ = (full_again_ > now ? full_again_ : now) + kInterval;
    last_frame_ = now;
  }

  /// When the last frame was drawn; none before the first.
  std::optional<Clock::time_point> last_frame() const { return last_frame_; }

 private:
  Clock::time_point earliest() const { return full_again_ - (kBurst - 1) * kInterval; }

  bool wanted_ = true;  // the first frame
  Clock::time_point full_again_{};
  std::optional<Clock::time_point> last_frame_;
};

}  // namespace kelvane::tui
