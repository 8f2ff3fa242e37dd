#include "session/store/remote_update.hpp"

#include <fmt/format.h>

#include "error/error.hpp"
#include "task/task.hpp"

namespace kelvane::session {

void run_remote_update(std::chrono::nanoseconds limit, std::stop_token stop,
                       std::function<void(std::stop_token)> call) {
  auto running = task::spawn(stop, [&call](std::stop_token token) { call(std::move(token)); });
  const auto status = running.wait_finished(stop, task::Deadline::after(limit));
  if (status == task::WaitStatus::Ready) {
    running.join();
    return;
  }
  running.request_stop();
  try {
    running.join();
    return;  // it finished after all
  } catch (...) {
    // The call's own report of being stopped says less than why it was.
  }
  if (status == task::WaitStatus::Cancelled) throw Error("cancelled");
  throw Error(fmt::format("no answer from the hosted service within {} ms",
                          std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
}

}  // namespace kelvane::session
