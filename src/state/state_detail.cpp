/*
 * Converts record fields to stored column text and back, and splits long writes into short
 * transactions. The bind overloads write times and JSON as text that the column reader parses
 * again, so both sides must agree on the form. A batched write opens its first transaction on
 * construction; its caller calls step between pieces of work and ends with commit, or the last
 * piece is lost.
 */
#include "state/state_detail.hpp"

#include <thread>

#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "state/local_state.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"

namespace kelvane::state {

std::string now_text() { return format_datetime(time::now_utc()); }

std::string display_text(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

std::string cut_with_marker(std::string_view text, std::size_t limit, std::string_view marker) {
  if (text.size() <= limit) return std::string(text);
  // With limit 5, "abcdé" (6 bytes) becomes "abcd" plus the marker, which is not counted in the
  // limit.
  std::string out(text::truncate_bytes_at_char_boundary(text, limit));
  out += marker;
  return out;
}

json::Data parse_stored_json(std::string_view text) {
  try {
    return json::to_data(json::parse(text));
  } catch (const Error& e) {
    throw Error(e.full_text()).context("invalid stored JSON");
  }
}

void ColumnReader::read(int column, std::string& out) const { out = row_.column_text(column); }

void ColumnReader::read(int column, std::optional<std::string>& out) const {
  out = row_.column_optional_text(column);
}

void ColumnReader::read(int column, time::Timestamp& out) const {
  const std::string text = row_.column_text(column);
  // With a fallback set, an unreadable time yields the fallback instead of an error.
  if (damaged_time_as_) {
    const auto parsed = time::parse_rfc3339_strict(text);
    out = parsed ? parsed.value->utc : *damaged_time_as_;
  } else {
    out = parse_datetime(text);
  }
}

void ColumnReader::read(int column, json::Data& out) const {
  out = parse_stored_json(row_.column_text(column));
}

sqlite::Statement& prepare_filtered(PooledConnection& conn, const std::optional<std::string>& filter,
                                    std::string_view with, std::string_view without) {
  if (!filter) return conn.statement(without);
  sqlite::Statement& stmt = conn.statement(with);
  // The filter takes ?1, so other parameters of `with` must be numbered from ?2.
  stmt.bind(1, *filter);
  return stmt;
}

namespace {

// How long the lock is left free between two transactions. A connection
// that waits for it tries again after 1, 2, 5, 10, 15, 20 ms and then every
// 25 ms until it has waited 128 ms (SQLite's busy handler): a gap this long
// that opens within about 100 ms of its first try always meets one of them.
constexpr std::chrono::milliseconds kWriteBatchGap{30};

}  // namespace

BatchedWrite::BatchedWrite(PooledConnection& conn, std::function<void()> before_commit)
    : conn_(conn), before_commit_(std::move(before_commit)) {
  begin();
}

void BatchedWrite::begin() {
  // Immediate takes the write lock here, so waiting for it happens before the clock starts.
  tx_.emplace(conn_.connection(), sqlite::TransactionKind::Immediate);
  began_ = std::chrono::steady_clock::now();
}

void BatchedWrite::step() {
  // Checked only between pieces: a 40 ms transaction followed by a 30 ms piece commits at 70 ms.
  if (std::chrono::steady_clock::now() - began_ < kWriteBatchTime) return;
  commit();
  std::this_thread::sleep_for(kWriteBatchGap);
  begin();
}

void BatchedWrite::commit() {
  // Runs while the transaction is open, so its writes commit with the batch; if it throws, nothing
  // of this batch is committed.
  if (before_commit_) before_commit_();
  tx_->commit();
  tx_.reset();
}

void bind_field(sqlite::Statement& stmt, int index, const std::string& value) { stmt.bind(index, value); }

void bind_field(sqlite::Statement& stmt, int index, const std::optional<std::string>& value) {
  stmt.bind(index, value);
}

void bind_field(sqlite::Statement& stmt, int index, const time::Timestamp& value) {
  stmt.bind(index, format_datetime(value));
}

void bind_field(sqlite::Statement& stmt, int index, const nlohmann::json& value) {
  stmt.bind(index, json::dump_compact(value));
}

}  // namespace kelvane::state
