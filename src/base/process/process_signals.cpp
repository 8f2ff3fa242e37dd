/*
 * Gives a crash hook its turn and then lets the crash proceed: installing saves each fatal
 * signal's earlier action, and the handler runs the hook, restores that action and raises the
 * signal again.
 */
#include "process/process_signals.hpp"

#include <signal.h>

#include <array>
#include <cstddef>

namespace kelvane::process {
namespace {

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Entry i belongs to `kFatalSignals[i]`, so SIGFPE's earlier action is at index 2.
struct sigaction g_previous_fatal_actions[std::size(kFatalSignals)];
FatalSignalHook g_fatal_signal_hook = nullptr;

void on_fatal_signal(int sig) {
  if (g_fatal_signal_hook != nullptr) g_fatal_signal_hook(sig);
  // Hand the signal back to whoever handled it before us (the default
  // action, or a sanitizer's report): it is delivered again once we return.
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous_fatal_actions[i], nullptr);
  }
  ::raise(sig);
}

}  // namespace

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

// A second call would save `on_fatal_signal` itself as the earlier action, and the raised signal
// would then come back to it endlessly.
void install_fatal_signal_hook(FatalSignalHook hook) {
  // Set before the first handler goes in, as a signal may arrive between two `sigaction` calls.
  g_fatal_signal_hook = hook;
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    ::sigaction(kFatalSignals[i], &action, &g_previous_fatal_actions[i]);
  }
}

// Returns string literals only, so nothing is allocated or formatted inside a handler.
const char* fatal_signal_description(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "fatal signal SIGSEGV (invalid memory access)";
    case SIGBUS:
      return "fatal signal SIGBUS (bus error)";
    case SIGFPE:
      return "fatal signal SIGFPE (arithmetic fault)";
    case SIGILL:
      return "fatal signal SIGILL (illegal instruction)";
    case SIGABRT:
      return "fatal signal SIGABRT (aborted)";
    default:
      return "fatal signal";
  }
}

}  // namespace kelvane::process
