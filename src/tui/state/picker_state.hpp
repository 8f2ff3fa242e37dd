#pragma once
// The model and session pickers, each open or closed. Every operation but
// the openers does nothing while its picker is closed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/model_catalog.hpp"
#include "session/record/session_metadata.hpp"
#include "tui/records.hpp"

namespace kelvane::tui {

struct PickerState {
  std::optional<ModelPickerState> model;
  std::optional<SessionPickerState> session;

  PickerState();
  PickerState(PickerState&&) noexcept;
  PickerState& operator=(PickerState&&) noexcept;
  ~PickerState();

  /// Opens the model picker on a copy of `models` sorted by id, `current`
  /// highlighted (the first row when the catalogue lacks it).
  void open_model(const std::vector<protocol::ModelSummary>& models, std::string_view current);
  /// Opens the session picker on `sessions`, newest first (stable).
  void open_session(std::vector<session::SessionMetadata> sessions);
  void close_model();
  void close_session();
  /// The highlighted row, or nothing when the filtered list is empty or the
  /// picker closed.
  std::optional<protocol::ModelSummary> selected_model() const;
  std::optional<std::string> selected_session_id() const;
};

}  // namespace kelvane::tui
