/*
 * Opens the state database once per call and runs the chosen subcommand against it. A visitor
 * built from one lambda per subcommand picks the branch, and each branch prints its own result.
 * List, show and cancel finish after one lookup or change, while tail hands over to a polling loop
 * that remembers the last event id it printed and asks for later ones.
 */
#include "app/commands/service/jobs_command.hpp"

#include <chrono>
#include <cstdint>
#include <variant>

#include "app/support/local_state.hpp"
#include "json/record.hpp"
#include "state/local_state.hpp"
#include "state/record_fields.hpp"
#include "state/run_store.hpp"
#include "task/wait.hpp"
#include "time/timestamp.hpp"

namespace kelvane::app {
namespace {

constexpr auto kTailPoll = std::chrono::milliseconds(500);

// Merges several lambdas into one callable: it inherits from each and pulls their call operators
// into one overload set, so std::visit picks by argument type. A new subcommand without a matching
// lambda then fails to compile.
template <class... F>
struct JobsVisitor : F... {
  using F::operator()...;
};
template <class... F>
JobsVisitor(F...) -> JobsVisitor<F...>;

/// Prints the run's events as they come, each once, in id order. The end
/// is looked for only after a fetch that found nothing new, so every event
/// recorded before the run ended is printed first.
void tail_run(const CommandContext& ctx, const state::LocalState& state, const std::string& run_id,
              std::stop_token stop) {
  std::int64_t cursor = 0;
  for (;;) {
    const std::vector<state::RunEventRecord> events = state.runs().list_run_event_rows_after(run_id, cursor);
    for (const state::RunEventRecord& event : events) {
      // Moves forward with each printed event: after ids 4 and 7 the next query asks for events
      // after 7, so neither comes back.
      cursor = event.id;
      ctx.out.print_outside(json::write_record(event) + "\n");
    }
    if (events.empty() && state.runs().run_is_terminal(run_id)) return;
    // The wait also follows a fetch that returned events, and a true result from it ends the tail.
    if (task::sleep_for(kTailPoll, stop)) return;
  }
}

}  // namespace

std::string format_job_list(const std::vector<state::JobRecord>& jobs) {
  if (jobs.empty()) return "No jobs.\n";
  std::string out;
  for (const state::JobRecord& job : jobs) {
    out += time::format_utc(job.created_at, "%Y-%m-%d %H:%M:%S") + "  " + job.id + "  " + job.status + "  " +
           job.name + "\n";
  }
  return out;
}

void jobs_command(const CommandContext& ctx, const cli::JobsArgs& args, std::stop_token stop) {
  const state::LocalState state = local_state(ctx.paths);
  std::visit(JobsVisitor{
                 [&](const cli::JobsCommands::List&) {
                   ctx.out.print_outside(format_job_list(state.runs().list_jobs()));
                 },
                 [&](const cli::JobsCommands::Show& c) {
                   if (const auto job = state.runs().get_job(c.id)) {
                     ctx.out.print_outside(state::to_pretty_json(*job) + "\n");
                   } else {
                     ctx.out.print_outside("Job " + c.id + " not found.\n");
                   }
                 },
                 [&](const cli::JobsCommands::Cancel& c) {
                   state.runs().cancel_job_and_run(c.id);
                   ctx.out.print_outside("Cancelled job " + c.id + ".\n");
                 },
                 [&](const cli::JobsCommands::Tail& c) {
                   // Accepts either kind of id and resolves it to a run, since events are fetched
                   // by run id.
                   const std::optional<std::string> run_id = state.runs().run_id_for_job_or_run(c.id);
                   if (!run_id) {
                     ctx.out.print_outside("Job or run " + c.id + " not found.\n");
                     return;
                   }
                   tail_run(ctx, state, *run_id, stop);
                 },
             },
             args.command.value);
}

}  // namespace kelvane::app
