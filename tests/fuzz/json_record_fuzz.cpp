// Feeds arbitrary bytes to the strict JSON reader, as a buffered value and
// as a record with a field of every kind. Whatever reads must write back
// (compact, and pretty for the value) and read again to the same thing, and
// the second writing must give the same text.

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "json/pretty.hpp"
#include "json/record.hpp"
#include "json/timestamp_codec.hpp"
#include "json/write.hpp"
#include "time/timestamp.hpp"

namespace fuzz_records {

enum class Shade { Light, Dark, Auto };

// The defaulted comparison covers every member, so a value that gets lost or altered between
// writing and reading makes two records unequal. A member added here is compared at once, but is
// only read and written if it is also listed in the traits below.
struct Inner {
  std::string id;
  std::optional<std::uint8_t> depth;
  std::vector<std::int32_t> offsets;
  bool operator==(const Inner&) const = default;
};

struct Outer {
  std::string text;
  std::optional<Inner> inner;
  std::vector<Inner> items;
  Shade shade = Shade::Auto;
  bool flag = false;
  std::uint64_t size = 0;
  std::int64_t delta = 0;
  double ratio = 0;
  float weight = 0;
  std::optional<std::string> note;
  std::filesystem::path path;
  nlohmann::json data;
  kelvane::time::Timestamp at{};
  bool operator==(const Outer&) const = default;
};

}  // namespace fuzz_records

template <>
struct kelvane::enums::EnumNames<fuzz_records::Shade> {
  // The names stand in the order of the enumerators, so a new Shade needs its name at the same
  // place and a larger array size.
  static constexpr std::array<std::string_view, 3> names{"light", "dark", "auto"};
};

template <>
struct kelvane::json::RecordTraits<fuzz_records::Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields() {
    using R = fuzz_records::Inner;
    // An empty list is left out when writing, and the default turns the missing field back into an
    // empty list. The two settings belong together: without the default, a written record could
    // not be read again.
    return field_list(field("id", &R::id), field("depth", &R::depth),
                      field("offsets", &R::offsets).defaulted().omit_when_empty());
  }
};

template <>
struct kelvane::json::RecordTraits<fuzz_records::Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields() {
    using R = fuzz_records::Outer;
    return field_list(
        field("text", &R::text), field("inner", &R::inner), field("items", &R::items).defaulted(),
        field("shade", &R::shade, EnumCodec<fuzz_records::Shade, EnumForm::NameOrUnitMapLenient>{}),
        field("flag", &R::flag).defaulted(), field("size", &R::size, IntCodec<std::uint64_t>{"usize"}),
        field("delta", &R::delta).defaulted(), field("ratio", &R::ratio).defaulted(),
        field("weight", &R::weight).defaulted(), field("note", &R::note).write_null(),
        field("path", &R::path).defaulted(), field("data", &R::data).defaulted(),
        field("at", &R::at, TimestampCodec{}).defaulted());
  }
};

namespace {

namespace json = kelvane::json;

// Only the first parse may fail quietly. The later ones read text the writer itself made, and
// stand outside the try block, so a ReadError from them leaves the function and ends the run as a
// finding.
void check_value(std::string_view text) {
  json::Value value;
  try {
    value = json::parse(text);
  } catch (const json::ReadError&) {
    return;
  }
  std::string compact;
  json::append_value(compact, value);
  const json::Value again = json::parse(compact);
  std::string compact_again;
  json::append_value(compact_again, again);
  if (!(again == value) || compact_again != compact) std::abort();
  if (!(json::parse(json::pretty_from_compact(compact)) == value)) std::abort();
}

// Works as check_value does, with the typed reader: bytes that are not a valid Outer are passed
// over, while a failure to read the written record escapes.
void check_record(std::string_view text) {
  fuzz_records::Outer record;
  try {
    record = json::read_record<fuzz_records::Outer>(text);
  } catch (const json::ReadError&) {
    return;
  }
  const std::string written = json::write_record(record);
  const auto again = json::read_record<fuzz_records::Outer>(written);
  if (!(again == record) || json::write_record(again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A refusal in the first check returns from that check alone, so the record reader still sees
  // the same bytes.
  check_value(text);
  check_record(text);
  return 0;
}
