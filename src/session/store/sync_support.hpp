#pragma once
// What the push of a session's events and the background sync share: the
// wait for a session's sync lock, the reading of a sync marker file and
// the record a context handle goes out as.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stop_token>

#include "context/context_handle.hpp"
#include "protocol/remote_session.hpp"

namespace kelvane::session {

/// Takes a session's sync lock, which another push of the same session may
/// hold for as long as the service takes to answer. Looks again every 10 ms
/// and throws "cancelled" once `stop` is requested.
std::unique_lock<std::mutex> lock_session_for_sync(std::mutex& sync_lock, const std::stop_token& stop);

/// The generation a marker file records: its text trimmed of white space, an
/// optional "+" and decimal digits that fit in 64 bits. Anything else (no
/// file, an unreadable one, an empty text, a sign "-", other characters, an
/// overflow) reads as 0. Never throws.
std::uint64_t read_generation_marker(const std::filesystem::path& path) noexcept;

/// The record that sends one context handle to the hosted copy of its session.
protocol::RemoteContextHandlePush context_handle_push(context::ContextHandle handle);

}  // namespace kelvane::session
