#pragma once
// The content of the selection (transcript pane, Selection tab, expanded
// entry view) and of the Inspector's Status and Diff tabs.

#include <string_view>

#include "repo_profile/profile_store.hpp"

namespace kelvane::tui {

/// "missing", "learned" or "stale".
std::string_view profile_state_label(repo_profile::ProfileState state);

}  // namespace kelvane::tui
