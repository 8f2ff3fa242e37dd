#pragma once
// Background threads that yield the processor to the ones a person waits on.

namespace kelvane::task {

/// Raises the nice value of the calling thread (only it, not the process)
/// to `nice`. Best effort: a refusal leaves the priority as it was.
void lower_this_thread_priority(int nice) noexcept;

}  // namespace kelvane::task
