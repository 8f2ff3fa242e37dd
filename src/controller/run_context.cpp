/*
 * Makes the trace a prompt's root scope starts with; each call begins another call tree, so one
 * prompt needs just one call.
 */
#include "controller/run_context.hpp"

#include "ids/ids.hpp"

namespace kelvane::controller {

session::ExecutionTrace new_root_trace() {
  return session::ExecutionTrace{.call_tree_id = ids::new_id(ids::prefix::kCallTree),
                                 .recursive_call_id = std::nullopt,
                                 .parent_recursive_call_id = std::nullopt,
                                 .recursive_depth = 0};
}

}  // namespace kelvane::controller
