#pragma once
// How the whole process meets signals that are not asked for: a broken
// pipe, and the fatal signals of a crash or an abort.

namespace kelvane::process {

/// Ignores SIGPIPE for the life of the process: a reader that goes away
/// shows up as a failed write (EPIPE) instead of ending the process.
void ignore_broken_pipe();

/// Runs inside the signal handler with the signal's number: it may use
/// only async-signal-safe calls and must not allocate.
using FatalSignalHook = void (*)(int signal);

/// Installs `hook` for the fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
/// SIGABRT) for the life of the process. Once `hook` returns, the handler
/// that was there before is put back and the signal raised again, so that
/// the default action (or a sanitizer's report) follows. Call once.
void install_fatal_signal_hook(FatalSignalHook hook);

/// "fatal signal SIGSEGV (invalid memory access)" and the like for the
/// fatal signals, "fatal signal" for any other. Async-signal-safe.
const char* fatal_signal_description(int signal);

}  // namespace kelvane::process
