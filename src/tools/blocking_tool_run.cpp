#include "tools/blocking_tool_run.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "error/error.hpp"
#include "error/panic.hpp"
#include "task/blocking_pool.hpp"
#include "task/look.hpp"

namespace kelvane::tools {
namespace {

constexpr std::uint64_t kMinFileToolTimeoutSecs = 30;

Error cancelled_error() { return Error("tool call cancelled"); }

Error panicked_error(std::string_view what) { return Error("spawn_blocking panicked: " + std::string(what)); }

// A body's `Error` is its ordinary failure and passes on as it is; whatever
// else escaped it is a fault of the body.
[[noreturn]] void rethrow_body_failure(task::Completion<ToolRunResult>& done) {
  try {
    done.take();
  } catch (const Error&) {
    throw;
  } catch (const Panic& p) {
    throw panicked_error(p.message() + " at " + p.location().file_name() + ":" +
                         std::to_string(p.location().line()));
  } catch (const std::exception& e) {
    throw panicked_error(e.what());
  } catch (...) {
    throw panicked_error("unknown exception");
  }
  throw panicked_error("no failure");  // unreachable: take() of a failed completion throws
}

// Most file tools are done within a few dozen microseconds, and a small
// read within a few hundred. Looking for the end that long before sleeping
// spares the caller the wake-up of a sleeping thread; looking longer takes
// processor time that a busy machine needs for the tool itself.
constexpr std::chrono::microseconds kLookBeforeSleeping{300};

task::RecvResult<task::Completion<ToolRunResult>> wait_for_tool(task::BlockingTask<ToolRunResult>& task,
                                                                std::stop_token stop,
                                                                task::Deadline deadline) {
  task::Look look(kLookBeforeSleeping);
  for (;;) {
    auto done = task.try_wait();
    if (done.status != task::RecvStatus::Empty) return done;
    if (stop.stop_requested() || !look.again()) break;
  }
  return task.wait(std::move(stop), deadline);
}

}  // namespace

void throw_if_cancelled(const std::stop_token& stop) {
  if (stop.stop_requested()) throw cancelled_error();
}

std::uint64_t file_tool_time_limit_secs(std::uint64_t command_timeout_secs) {
  return std::max(command_timeout_secs, kMinFileToolTimeoutSecs);
}

ToolRunResult run_on_blocking_pool(const std::string& tool_name, std::function<ToolRunResult()> body,
                                   task::Deadline deadline, std::uint64_t timeout_secs,
                                   std::stop_token stop) {
  auto task = task::spawn_blocking(std::move(body));
  auto done = wait_for_tool(task, std::move(stop), deadline);
  switch (done.status) {
    case task::RecvStatus::Value:
      if (done->failed()) rethrow_body_failure(*done);
      return done->take();
    case task::RecvStatus::TimedOut:
      return failure_result(tool_name, "tool timed out", Details{{"timeout_secs", timeout_secs}});
    case task::RecvStatus::Cancelled:
      throw cancelled_error();
    case task::RecvStatus::Closed:
    case task::RecvStatus::Empty:
      break;
  }
  throw panicked_error("task dropped before it ran");
}

}  // namespace kelvane::tools
