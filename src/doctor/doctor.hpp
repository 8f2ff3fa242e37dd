#pragma once
// `kelvane doctor`: tells whether this machine and this configuration can
// run the agent now, and what to fix if not. A fixed sequence of checks
// (configuration, settings, shell, sessions directory, repository profile,
// hosted catalogue, smoke status) writes one finding line each, then the
// verdict. It changes no setting; it only creates the sessions directory
// when missing, writes and removes a probe file there, and asks the hosted
// service for its catalogue once, for at most five seconds.
//
// Uses config for the settings, repo_profile for the profile's state, the
// hosted API client and model_catalog for the catalogue.

#include <chrono>
#include <string>
#include <string_view>

#include "cli/args.hpp"
#include "config/app_paths.hpp"
#include "config/file_config.hpp"
#include "config/runtime_config.hpp"
#include "doctor/findings.hpp"
#include "model_catalog/model_catalog.hpp"

namespace kelvane::doctor {

/// How long the catalogue request may take before it is abandoned.
inline constexpr std::chrono::seconds kCatalogueTimeLimit{5};

/// `run` on standard output, holding its lock from the first line to the
/// verdict. On a terminal, control characters in the lines (which carry
/// names and messages from the service and paths from the user) are replaced.
DoctorVerdict run_to_stdout(const config::FileConfig& file, const config::RuntimeOverrides& overrides,
                            const config::AppPaths& paths, const cli::DoctorArgs& args);

/// Runs every check in order, writing to `writer`, and returns the verdict.
/// What it diagnoses becomes a finding; an error (a failed write, an
/// unusable API key, an unreadable smoke status file) ends the run.
DoctorVerdict run(Writer& writer, const config::FileConfig& file, const config::RuntimeOverrides& overrides,
                  const config::AppPaths& paths, const cli::DoctorArgs& args);

/// The runnable models other than `model`, as one sentence.
std::string runnable_model_alternatives_message(const model_catalog::CatalogSummary& summary,
                                                std::string_view model);

}  // namespace kelvane::doctor
