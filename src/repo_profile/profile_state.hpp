#pragma once
// How a repository's learned profile stands: missing, fresh or stale, apart
// from the profile itself, for the views that only show which
// (profile_store.hpp tells it).

#include <optional>

#include "time/timestamp.hpp"

namespace kelvane::repo_profile {

enum class ProfileState { Missing, Fresh, Stale };

struct ProfileStatus {
  ProfileState state = ProfileState::Missing;
  /// The profile's "updated_at"; absent when Missing.
  std::optional<time::Timestamp> updated_at;

  bool operator==(const ProfileStatus&) const = default;
};

}  // namespace kelvane::repo_profile
