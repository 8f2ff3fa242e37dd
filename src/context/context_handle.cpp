/*
 * Turns context handles into file text and back, and computes what identifies and dates them.
 * payload_text reduces a payload to one compact text, which content_hash then hashes, so equal
 * payloads must keep giving equal text for their hashes to match. The JSON forms follow the field
 * tables of context_handle_record.hpp. is_stale looks the source file up again through
 * source_modified_time and compares the result with the recorded time.
 */
#include "context/context_handle.hpp"

#include <array>
#include <system_error>

#include "context/context_handle_record.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "json/pretty.hpp"
#include "json/record.hpp"

namespace kelvane::context {
namespace {

// `b` must lie within 1 to 63: with 0 the right shift would be by 64 bits, which is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
};

// SipHash-1-3, keys (0, 0), over `bytes`.
std::uint64_t siphash13(std::string_view bytes) {
  SipState s;
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    // Puts the lowest byte first whatever the machine's byte order, so a hash stored on one
    // machine matches on another.
    for (int b = 7; b >= 0; --b)
      m = (m << 8) | static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(b)]);
    s.compress(m);
  }
  // The top byte holds the length modulo 256 and the tail, at most seven bytes, fills those below,
  // so they never overlap. The text abc arrives as the four bytes 61 62 63 ff and gives
  // 0x04000000ff636261.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  for (std::size_t i = whole; i < bytes.size(); ++i) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i - whole));
  }
  s.compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();  // three finalisation rounds
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::string payload_text(const nlohmann::json& payload) { return json::dump_compact(payload); }

std::string content_hash(std::string_view text) {
  std::string bytes(text);
  bytes += '\xff';  // how a string is fed to the hasher: its bytes, then 0xFF
  std::uint64_t h = siphash13(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the right, lowest four bits first, and writes all 16 places, so leading zeros stay.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[h & 0xF];
    h >>= 4;
  }
  return out;
}

std::string to_pretty_json(const ContextHandle& handle) {
  return json::pretty_from_compact(json::write_record(handle));
}

ContextHandle read_context_handle(std::string_view text) { return json::read_record<ContextHandle>(text); }

json::Data metadata_data(const ContextHandleMetadata& metadata) {
  // Goes through the written text so that the field table's omissions hold here too.
  return json::to_data(json::parse(json::write_record(metadata)));
}

std::optional<time::Timestamp> source_modified_time(const std::filesystem::path& workspace,
                                                    std::string_view source_path) {
  // Joining keeps an absolute source path as it is.
  const std::filesystem::path path = workspace / std::filesystem::path(std::string(source_path));
  std::error_code ec;
  const auto mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time::from_file_time(mtime);
}

bool ContextHandle::is_stale(const std::filesystem::path& workspace) const {
  if (!metadata.source_path || !metadata.source_modified_at) return false;
  const std::optional<time::Timestamp> now = source_modified_time(workspace, *metadata.source_path);
  if (!now) return false;
  const std::optional<std::uint64_t> current = time::unix_seconds_since_epoch(*now);
  if (!current) return false;
  // Any difference counts, so a source put back to an older time is stale too.
  return static_cast<std::int64_t>(*current) != time::to_unix_seconds(*metadata.source_modified_at);
}

}  // namespace kelvane::context
