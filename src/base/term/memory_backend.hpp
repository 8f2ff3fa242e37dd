#pragma once
// A terminal in memory, for tests of drawing and input: a fixed size that a
// test can change, input events fed from a script, and a screen that plays
// back the bytes written to it as a terminal would (cursor moves, SGR
// attributes and colours, clearing, wide and combining characters). A test
// reads the screen's text and styles, or the exact bytes of each frame.
// Bytes the screen does not understand are recorded, so a renderer that
// writes something unexpected fails its test. Single-threaded but for
// `wake`, which another thread may call, as on the real terminal.

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "term/backend.hpp"

namespace kelvane::term {

class MemoryBackend : public Backend {
 public:
  explicit MemoryBackend(Size size);

  // Backend
  Size size() override { return screen_.size(); }
  void write(std::string_view bytes) override;
  /// The next scripted event; when the script is empty, `Woken` after a
  /// `wake`, else `TimedOut` at once;
  /// `Cancelled` when stop was requested.
  InputEvent read_event(task::Deadline deadline, std::stop_token stop) override;
  void wake() override { woken_.store(true); }

  /// Changes the size: the screen is blanked (as a terminal's contents are
  /// not to be trusted after a resize) and a Resize event is queued.
  void resize(Size size);
  void push_key(const KeyEvent& key) { script_.push_back(InputEvent{InputKind::Key, key, {}}); }

  /// The screen as played back: rows of text and each cell's style.
  const Buffer& screen() const { return screen_; }
  std::vector<std::string> lines() const;
  /// Every write, in order; `writes().back()` is the last frame's bytes.
  const std::vector<std::string>& writes() const { return writes_; }
  std::optional<Position> cursor() const;
  /// Sequences the screen did not understand, in order.
  const std::vector<std::string>& unknown_sequences() const { return unknown_; }

 private:
  void apply_csi(std::string_view params, char final);
  void apply_sgr(std::string_view params);
  void put_char(char32_t c);

  Buffer screen_;
  Cell pen_;
  int cx_ = 0;
  int cy_ = 0;
  // The scrolling region: its first row and one past its last.
  unsigned region_top_ = 0;
  unsigned region_bottom_ = 0;
  bool joiner_pending_ = false;  // a ZWJ was written right before the cursor
  bool cursor_visible_ = true;
  std::vector<std::string> writes_;
  std::vector<std::string> unknown_;
  std::deque<InputEvent> script_;
  std::atomic<bool> woken_{false};
};

}  // namespace kelvane::term
