#pragma once
// The outcome of running one verification command of a repository, and the
// category of check a command is. A run is the "run" of a verification_run
// session event and an element of the reports' "verification_runs" lists.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "enums/enum_names.hpp"
#include "json/record.hpp"
#include "json/timestamp_codec.hpp"
#include "time/timestamp.hpp"

namespace kelvane::repo_profile {

enum class WorkflowCategory { Test, Lint, Build, Format, Typecheck, Smoke };

struct VerificationRun {
  std::string command;
  /// The directory the command ran in, as text (not a path type).
  std::string working_dir;
  std::optional<WorkflowCategory> category;
  bool success = false;
  std::optional<std::int32_t> exit_code;
  std::uint64_t duration_ms = 0;
  std::string stdout_summary;
  std::string stderr_summary;
  /// When the run finished.
  time::Timestamp at{};
  /// The version of the repo profile that supplied the command, if one did.
  std::optional<std::uint32_t> source_profile_version;

  bool operator==(const VerificationRun&) const = default;
};

}  // namespace kelvane::repo_profile

template <>
struct kelvane::enums::EnumNames<kelvane::repo_profile::WorkflowCategory> {
  static constexpr std::array<std::string_view, 6> names{"test",   "lint",      "build",
                                                         "format", "typecheck", "smoke"};
};

template <>
struct kelvane::json::RecordTraits<kelvane::repo_profile::VerificationRun> {
  static constexpr std::string_view name = "VerificationRun";
  static constexpr auto fields() {
    using R = kelvane::repo_profile::VerificationRun;
    using Category = EnumCodec<kelvane::repo_profile::WorkflowCategory, EnumForm::NameOrUnitMapLenient>;
    return field_list(
        field("command", &R::command), field("working_dir", &R::working_dir),
        field("category", &R::category, OptionalCodec<kelvane::repo_profile::WorkflowCategory, Category>{}),
        field("success", &R::success), field("exit_code", &R::exit_code),
        field("duration_ms", &R::duration_ms), field("stdout_summary", &R::stdout_summary),
        field("stderr_summary", &R::stderr_summary), field("at", &R::at, TimestampCodec{}),
        field("source_profile_version", &R::source_profile_version));
  }
};
