#pragma once
// A program running in a real terminal emulator: a private tmux server
// (its own socket in a temporary directory) with one window of a fixed
// size. The test types keys as tmux names them, reads the screen as text,
// resizes the window, and sees how the program ended.
//
//   TmuxSession tmux(KELVANE_BINARY, {}, env, workspace, 100, 30);
//   ASSERT_TRUE(tmux.wait_for_screen("Composer"));
//   tmux.type("hello");
//   tmux.keys({"Enter"});
//
// The window stays after the program ends, so its last screen and its exit
// status can still be read.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::testing {

class TmuxSession {
 public:
  /// Whether tmux can be run here (tests skip otherwise).
  static bool available();

  /// Starts `program` with `args` and exactly the variables of `env` (plus
  /// TERM) in a `width` × `height` window with `cwd` as working directory.
  TmuxSession(const std::filesystem::path& program, const std::vector<std::string>& args, const EnvMap& env,
              const std::filesystem::path& cwd, int width, int height);
  /// Kills the server and whatever still runs in it.
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  /// Types `text` literally.
  void type(std::string_view text) const;
  /// Presses keys by tmux's names: "Enter", "Escape", "C-c", "BTab", "Up".
  void keys(const std::vector<std::string>& names) const;
  /// Pastes `text` as a terminal pastes a selection (through a tmux
  /// buffer): the program reads it as typed.
  void paste(std::string_view text) const;
  /// Where the terminal's cursor is: column and row from 0.
  std::pair<int, int> cursor() const;
  /// The visible screen, one line per row, trailing blanks removed.
  std::string screen() const;
  /// Waits until the screen holds `text`; false after `timeout`.
  bool wait_for_screen(std::string_view text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  /// Waits until one screen holds every one of `texts`.
  bool wait_for_all(const std::vector<std::string_view>& texts,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  /// Waits until the screen no longer holds `text`.
  bool wait_until_gone(std::string_view text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  /// The process id of the program (the child of the pane's shell); none
  /// when it has ended or cannot be told.
  std::optional<int> program_pid() const;
  /// Changes the window's size.
  void resize(int width, int height) const;
  /// Closes the program's terminal, as closing its window would: the
  /// program gets SIGHUP and its terminal is gone.
  void kill_pane() const;
  /// The program's exit status once it has ended (128 + the signal when a
  /// signal ended it, as the shell reports it; waits up to `timeout`); none while it still runs.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  BinaryResult tmux(std::vector<std::string> args) const;

  TempDir dir_;
  std::filesystem::path socket_;
  std::filesystem::path config_;
  std::filesystem::path status_file_;
};

}  // namespace kelvane::testing
