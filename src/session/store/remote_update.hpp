#pragma once
// Bounding the wait for the hosted service in session updates. A session
// update (registration, title or model patch) is best effort and may hold
// the session's mutex while it waits, so a service that never answers must
// not stall the session: the call runs on a task of its own and is stopped
// when its time is up.

#include <chrono>
#include <functional>
#include <stop_token>

namespace kelvane::session {

/// Runs `call` with a stop token that is stopped when `limit` has passed or
/// `stop` is stopped, and waits for it. Rethrows the call's error; throws
/// "no answer from the hosted service within {limit} ms" when time ran out,
/// or "cancelled" when `stop` came first.
void run_remote_update(std::chrono::nanoseconds limit, std::stop_token stop,
                       std::function<void(std::stop_token)> call);

}  // namespace kelvane::session
