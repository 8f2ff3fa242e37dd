#pragma once
// Identifiers: a kind prefix followed by a random version-4 UUID written as 32
// lower-case hexadecimal digits ("mem_" + 32 hex); a session id is the bare
// 32 digits. Also the one check that an id from outside (command line, the
// daemon, the hosted service, a session.json) must pass before it is used as
// a file name. All functions are thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::ids {

/// Prefixes of the ids this program creates, by what they name.
namespace prefix {
inline constexpr std::string_view kMemory = "mem_";
inline constexpr std::string_view kMemorySuggestion = "msug_";
inline constexpr std::string_view kSkillSuggestion = "ssug_";
inline constexpr std::string_view kRun = "run_";
inline constexpr std::string_view kJob = "job_";
inline constexpr std::string_view kAgenticArtifact = "ag_";
inline constexpr std::string_view kContextHandle = "ctx_";
inline constexpr std::string_view kAgenticRun = "arun_";
inline constexpr std::string_view kWorkstream = "ws_";
inline constexpr std::string_view kMerge = "merge_";
inline constexpr std::string_view kCodeMap = "map_";
inline constexpr std::string_view kTrustReport = "trust_";
inline constexpr std::string_view kPrPackage = "prpkg_";
inline constexpr std::string_view kDebugPacket = "debug_";
inline constexpr std::string_view kCallTree = "tree_";
inline constexpr std::string_view kRecursiveCall = "rcall_";
inline constexpr std::string_view kAgenticCallTree = "agentic_";
/// A tool call the controller makes itself.
inline constexpr std::string_view kLocalToolCall = "local_";
}  // namespace prefix

/// A fresh random (version 4) UUID as 32 lower-case hex digits, no hyphens.
std::string new_uuid_hex();

/// `prefix` followed by `new_uuid_hex()`.
std::string new_id(std::string_view prefix);

/// The length of the tool-call ids this program makes, and of the form a
/// plain server is sent every other call id in.
inline constexpr std::size_t kToolCallIdLength = 9;

/// A fresh random id of `length` ASCII letters and digits (each of the 62
/// equally likely), the only form of tool-call id that every chat service
/// accepts.
std::string new_alphanumeric_id(std::size_t length);

/// True when `s` is exactly `length` ASCII letters and digits.
bool is_alphanumeric_id(std::string_view s, std::size_t length);

/// A fresh session id: the bare 32 hex digits.
inline std::string new_session_id() { return new_uuid_hex(); }

/// True when `s` is exactly 32 lower-case hex digits, the form of every
/// session id this program creates.
bool is_uuid_hex(std::string_view s);

/// True when `s` is `prefix` followed by 32 lower-case hex digits.
bool has_id_form(std::string_view s, std::string_view prefix);

/// True when a session id from outside can name a directory under the
/// sessions root without leaving it: valid UTF-8 of 1 to 255 bytes, not "."
/// or "..", without "/" or a backslash and without ASCII control characters (NUL
/// included: the system would cut the path there). A backslash is refused
/// although it separates nothing here: such an id would name another place
/// on every system where it does. Sessions pulled from the hosted
/// service carry the service's ids, which need not be hex, so the check is on
/// safety, not on form.
bool is_safe_session_id(std::string_view id);

/// Throws an `Error` "invalid session id `<id>`" (the id with control
/// characters escaped) unless `is_safe_session_id(id)`.
void validate_session_id(std::string_view id);

}  // namespace kelvane::ids
