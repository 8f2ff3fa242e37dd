/*
 * Carries out the memory subcommands against the local state and prints the outcome. The
 * subcommand is a variant, and a single visit sends each kind to its own handler; with none given,
 * the entries are listed. Remember and apply can store an entry, so these two also resolve the
 * local settings to get the memory budgets. The format functions build the complete text first,
 * including the message for an empty result, and leave printing to the handlers.
 */
#include "app/commands/store/memory_command.hpp"

#include <algorithm>
#include <variant>

#include "app/output.hpp"
#include "app/support/local_state.hpp"
#include "app/support/runtime.hpp"
#include "state/local_state.hpp"
#include "state/memory_store.hpp"
#include "state/session_index.hpp"
#include "state/suggestion_store.hpp"
#include "time/timestamp.hpp"

namespace kelvane::app {
namespace {

std::string list_time(time::Timestamp t) { return time::format_utc(t, "%Y-%m-%d %H:%M:%S"); }

// Merges several lambdas into one callable by inheriting the call operator of each, so that
// std::visit picks the handler by the subcommand's type. A subcommand kind without a handler fails
// to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the compiler deduce the base classes from the lambdas in the braces, whose types cannot be
// written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string format_memory_entries(const std::vector<state::MemoryEntry>& entries) {
  if (entries.empty()) return "No saved memory yet.\n";
  std::string out;
  for (const state::MemoryEntry& e : entries) {
    out += list_time(e.updated_at) + "  " + e.target + "  " + e.content + "\n";
  }
  return out;
}

std::string format_session_hits(const std::vector<state::SessionSearchResult>& hits) {
  if (hits.empty()) return "No session matches.\n";
  std::string out;
  for (const state::SessionSearchResult& hit : hits) {
    std::string content = hit.content;
    // Session text may span several lines; blanks in place of the line breaks keep each hit on one
    // line.
    std::replace(content.begin(), content.end(), '\n', ' ');
    out += list_time(hit.at) + "  " + hit.session_id + "  " + hit.kind + "  " + content + "\n";
  }
  return out;
}

// Exactly one gets the singular: 1 gives "1 memory entry", while 0 and 2 give "entries".
std::string format_forget_result(std::uint64_t removed) {
  return "Removed " + std::to_string(removed) + " memory entr" + (removed == 1 ? "y" : "ies") + ".\n";
}

void memory_command(const CommandContext& ctx, const cli::MemoryArgs& args) {
  const config::AppPaths& paths = ctx.paths;
  const state::LocalState state = local_state(paths);
  // Read in place: copying the subcommand would compile the copy of every
  // kind of it.
  const cli::MemoryCommands listing{cli::MemoryCommands::List{}};
  // Both operands are const lvalues, so the reference binds to an existing object. The default
  // listing is a named local because it must live until the visit is over.
  const cli::MemoryCommands& command = args.command ? *args.command : listing;
  std::visit(
      Overloaded{
          [&](const cli::MemoryCommands::List&) {
            ctx.out.print_outside(format_memory_entries(state.memory().list_memory()));
          },
          [&](const cli::MemoryCommands::Remember& c) {
            const state::MemoryBudgets budgets = memory_budgets(local_runtime(paths, ctx.cli).settings);
            // The budget belongs to the target the entry is stored under.
            const std::string target = state::normalize_target(c.target);
            // The normalised name is used for both the entry and the budget lookup; looking up the
            // raw text could pick the budget of a different target.
            const state::MemoryEntry entry = state.memory().add_memory(target, c.content, budgets.of(target));
            ctx.out.print("Saved memory " + entry.id + " for " + entry.target + ".\n");
          },
          [&](const cli::MemoryCommands::Forget& c) {
            // Removing nothing is not an error here: a count of 0 is reported like any other.
            ctx.out.print(format_forget_result(state.memory().forget_memory(c.target, c.substring)));
          },
          [&](const cli::MemoryCommands::Search& c) {
            // The session store refreshes each session's index row when it
            // lists the sessions; until there is one, the index is searched
            // as the sessions left it.
            ctx.out.print_outside(
                format_session_hits(state.session_index().search_sessions(c.query, c.limit)));
          },
          [&](const cli::MemoryCommands::Pending&) {
            const auto suggestions = state.suggestions().list_memory_suggestions();
            // The empty case is answered on its own, as the loop below would print nothing at all.
            if (suggestions.empty()) {
              ctx.out.print("No pending memory suggestions.\n");
              return;
            }
            std::string out;
            for (const state::MemorySuggestion& s : suggestions) {
              out += list_time(s.created_at) + "  " + s.id + "  " + s.target + "  " + s.content + "\n";
            }
            ctx.out.print_outside(out);
          },
          [&](const cli::MemoryCommands::Apply& c) {
            const state::MemoryBudgets budgets = memory_budgets(local_runtime(paths, ctx.cli).settings);
            // Both budgets are passed because the command knows only the suggestion's id, not
            // which target it is for.
            const auto entry = state.suggestions().resolve_memory_suggestion(c.id, state::Resolution::Apply,
                                                                             budgets.user, budgets.memory);
            // Applying always yields the entry; an absent one would be a
            // state-layer fault, reported rather than printed as success.
            if (!entry) throw Error("memory suggestion " + c.id + " was applied without an entry");
            ctx.out.print("Applied suggestion " + c.id + " as memory " + entry->id + ".\n");
          },
          [&](const cli::MemoryCommands::Reject& c) {
            (void)state.suggestions().resolve_memory_suggestion(c.id, state::Resolution::Reject, 0, 0);
            ctx.out.print("Rejected memory suggestion " + c.id + ".\n");
          },
      },
      command.value);
}

}  // namespace kelvane::app
