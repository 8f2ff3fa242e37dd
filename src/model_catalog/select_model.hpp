#pragma once
// The one model-selection policy: which catalogue entry a command runs
// with, given the model the user asked for (if any) and how strict the
// command is. Start-up, `status` and `config init` all choose through it.
// A failure is complete user guidance (a `FriendlyMessageError`), or a plain
// error for the legacy id and an empty catalogue. Uses the protocol records
// and the readiness answers of model_catalog.hpp.

#include <optional>
#include <span>
#include <string>

#include "protocol/model_catalog.hpp"

namespace kelvane::model_catalog {

/// Where the requested model came from.
enum class ModelRequest {
  FromCommandLine,  ///< the command line or its variables: an unusable one is an error
  Saved,            ///< config.toml or a session: an unusable one is dropped silently
};

/// Whether the choice must be able to run now.
enum class Runnable { NotRequired, Required };

/// Chat and tools, or no capability metadata and not reported with 0 nodes.
bool model_is_tool_capable(const protocol::ModelSummary& model);

/// Chooses from `catalogue`: the `requested` entry when it is usable, else
/// (for a saved request, or without one) the automatic choice.
protocol::ModelSummary select_model(std::span<const protocol::ModelSummary> catalogue,
                                    const std::optional<std::string>& requested, ModelRequest request,
                                    Runnable runnable);

}  // namespace kelvane::model_catalog
