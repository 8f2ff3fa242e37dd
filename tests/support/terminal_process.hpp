#pragma once
// A program running on a pseudo-terminal of its own, driven by a test as a
// person would at a terminal: read what it wrote so far, type answers,
// send it a signal, then collect how it ended.
//
//   TerminalProcess run(KELVANE_BINARY, {"run", "fix it"}, env, workspace);
//   ASSERT_TRUE(run.wait_for("approve or deny>"));
//   run.type("approve\n");
//   BinaryResult r = run.finish();
//
// The terminal is in raw mode, so bytes arrive exactly as written and typed
// input is passed on as typed (no line editing, no Ctrl-C from "\x03").

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_binary.hpp"

namespace kelvane::testing {

class TerminalProcess {
 public:
  /// Starts `program` with `args` on a new terminal, with the variables of
  /// `env` set as `run_binary` does. `typed_input`: standard input is the
  /// terminal too; otherwise it is /dev/null.
  TerminalProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const EnvMap& env, const std::optional<std::filesystem::path>& cwd = std::nullopt,
                  bool typed_input = true);
  /// Kills the program if it still runs.
  ~TerminalProcess();
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;

  /// Reads until the output holds `text` after `from` bytes; false when
  /// `timeout` passed or the program closed the terminal first.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                std::size_t from = 0);
  /// Everything written so far.
  const std::string& output() const { return out_; }
  /// Types `bytes` on the terminal.
  void type(std::string_view bytes);
  /// Sends `signal` to the program.
  void signal(int signal);
  /// The program's process id.
  pid_t pid() const { return pid_; }
  /// Reads to the end and waits for the program; kills it after `timeout`.
  BinaryResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  /// Reads what is there, waiting at most `wait`; false at the terminal's
  /// end.
  bool read_some(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int master_ = -1;
  bool ended_ = false;  // every writer closed the terminal
  std::string out_;
};

}  // namespace kelvane::testing
