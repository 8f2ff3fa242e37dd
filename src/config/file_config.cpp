/*
 * Converts between TOML text and the FileConfig record, and loads or replaces the config file on
 * disk. Reading and writing both walk the settings table through for_each_field, and the type of
 * each field picks the read_value or toml_value overload at compile time. A value of the wrong
 * shape is thrown as BadValue without a location; parse_file_config catches it and rethrows it as
 * an Error with key and position. Both public writers end in write_config, which replaces the
 * whole file, so upsert_auth_config has to load the present settings before it changes any.
 */
#include "config/file_config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <system_error>
#include <type_traits>

#include "config/runtime_config.hpp"
#include "config/settings_table.hpp"
#include "error/error.hpp"
#include "fs/atomic_file.hpp"
#include "fs/output_file.hpp"
#include "fs/read_file.hpp"
#include "text/unicode.hpp"

namespace kelvane::config {
namespace {

// The keys in file order, shared by the reader and the writer.
template <class Config, class F>
void for_each_field(Config& c, F&& f) {
  // The row holds a member pointer, so the callback gets the field itself by reference: const when
  // the writer passes a const record, writable when the reader fills one.
  for_each_setting([&](const auto& row) { f(row.key, c.*row.file); });
}

// ---- Reading ----

// A value of the wrong shape; the reader adds the key and position.
struct BadValue {
  std::string message;
};

// Escapes only quotes and backslashes, so a"b is shown as "a\"b"; other bytes are copied as they
// are. This is for error messages, while toml_string does the escaping for the file.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Names the value that was found, for "invalid type" messages. The wording differs from type_name
// on purpose of the message it serves: an array is "sequence" here and "array" there.
std::string describe(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string " + debug_quoted(n.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", n.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", n.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    // TOML's date, time and date-time values all end up here, since no setting accepts them.
    default:
      return "datetime";
  }
}

std::string_view type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    default:
      return "datetime";
  }
}

// Being noreturn, it lets callers use the result of as_string() and its siblings straight after
// the type check; those return null for a node of another type.
[[noreturn]] void invalid_type(const toml::node& n, std::string_view expected) {
  throw BadValue{"invalid type: " + describe(n) + ", expected " + std::string(expected)};
}

void read_value(const toml::node& n, std::optional<std::string>& out) {
  if (!n.is_string()) invalid_type(n, "a string");
  out = n.as_string()->get();
}

// Shared by the u64 and u16 overloads; `type` is the name that error messages give the expected
// type. The field is assigned last, so a rejected number leaves it untouched.
template <class Unsigned>
void read_unsigned(const toml::node& n, std::optional<Unsigned>& out, std::string_view type) {
  if (!n.is_integer()) invalid_type(n, type);
  const std::int64_t v = n.as_integer()->get();
  // The sign is tested before the cast: -1 would turn into 18446744073709551615, which does not
  // exceed the u64 maximum and would pass as valid. For u16 the limit is 65535, so 70000 is
  // refused with "invalid value: integer `70000`, expected u16".
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<Unsigned>::max()) {
    throw BadValue{fmt::format("invalid value: integer `{}`, expected {}", v, type)};
  }
  out = static_cast<Unsigned>(v);
}

void read_value(const toml::node& n, std::optional<std::uint64_t>& out) { read_unsigned(n, out, "u64"); }
void read_value(const toml::node& n, std::optional<std::uint16_t>& out) { read_unsigned(n, out, "u16"); }

void read_value(const toml::node& n, std::optional<bool>& out) {
  if (!n.is_boolean()) invalid_type(n, "a boolean");
  out = n.as_boolean()->get();
}

void read_value(const toml::node& n, std::optional<std::vector<std::string>>& out) {
  if (!n.is_array()) invalid_type(n, "a sequence");
  // Collected in a local first, so a bad element throws before the field changes. An empty array
  // yields a present, empty list, which is different from an absent key.
  std::vector<std::string> items;
  for (const toml::node& item : *n.as_array()) {
    if (!item.is_string()) invalid_type(item, "a string");
    items.push_back(item.as_string()->get());
  }
  out = std::move(items);
}

// The position of `text` among `names`, exactly as written.
std::size_t enum_position(std::string_view text, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  throw BadValue{"unknown variant `" + std::string(text) + "`, expected " +
                 enums::expected_list(names.data(), names.size())};
}

// An enumeration is a string naming the value, or a table of exactly one
// entry whose key names it and whose value is empty. Read by position among
// the names, so that only the last step depends on the enumeration.
std::size_t read_enum_position(const toml::node& n, std::span<const std::string_view> names) {
  // For SafetyMode, both "guarded" and { guarded = {} } give position 1.
  if (n.is_string()) return enum_position(n.as_string()->get(), names);
  if (!n.is_table()) throw BadValue{"wanted string or table"};
  const toml::table& table = *n.as_table();
  if (table.empty()) throw BadValue{"wanted exactly 1 element, found 0 elements"};
  if (table.size() > 1) throw BadValue{"wanted exactly 1 element, more than 1 element"};
  const auto entry = table.cbegin();
  const toml::node& value = entry->second;
  // The name is checked before its payload, so an entry wrong in both reports the unknown variant.
  const std::size_t parsed = enum_position(entry->first.str(), names);
  if (value.is_table()) {
    if (!value.as_table()->empty()) throw BadValue{"expected empty table"};
  } else if (value.is_array()) {
    if (!value.as_array()->empty()) throw BadValue{"expected empty array"};
  } else {
    throw BadValue{"expected table, found " + std::string(type_name(value))};
  }
  return parsed;
}

template <class E>
void read_value(const toml::node& n, std::optional<E>& out) requires std::is_enum_v<E> {
  // The cast is right only while EnumNames lists the names in the order the enumerators are
  // declared, counting from 0. Reordering one without the other would silently read a name as a
  // different value.
  out = static_cast<E>(read_enum_position(n, enums::EnumNames<E>::names));
}

std::string position(const toml::source_position& p) {
  return fmt::format("line {}, column {}", p.line, p.column);
}

// ---- Writing ----

std::string toml_string(std::string_view key, std::string_view s) {
  // The whole string is checked before any escaping, which lets the loop copy multi-byte
  // characters through byte by byte. The error names the key and not the value, which may be a
  // secret.
  if (!text::is_valid_utf8(s)) throw Error(fmt::format("`{}` is not valid UTF-8", key));
  std::string out = "\"";
  // Unsigned matters: where char is signed, bytes from 0x80 up would be negative, pass the c <
  // 0x20 test below and be escaped as control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string toml_value(std::string_view key, const std::string& v) { return toml_string(key, v); }
std::string toml_value(std::string_view, std::uint64_t v) { return std::to_string(v); }
std::string toml_value(std::string_view, std::uint16_t v) { return std::to_string(v); }
std::string toml_value(std::string_view, bool v) { return v ? "true" : "false"; }

// Writes the enumeration's name as a string, the first of the two forms that read_enum_position
// accepts.
template <class E>
std::string toml_value(std::string_view key, E v) requires std::is_enum_v<E> {
  return toml_string(key, enums::to_string(v));
}

// Two or more elements go one per line, indented, each with a comma.
std::string toml_value(std::string_view key, const std::vector<std::string>& items) {
  // No elements give [] and one gives ["a"] on the same line. The comma after the last element in
  // the longer form is valid in a TOML array.
  if (items.size() < 2) {
    return items.empty() ? "[]" : "[" + toml_string(key, items.front()) + "]";
  }
  std::string out = "[\n";
  for (const auto& item : items) out += "    " + toml_string(key, item) + ",\n";
  return out + "]";
}

// The text is built completely before the config file is touched, so a value that cannot be
// serialized leaves the old file as it was. The directory has been created by then.
void write_config(const AppPaths& paths, const FileConfig& config) {
  with_context("create " + paths.config_dir.string(),
               [&] { fs::create_private_directories(paths.config_dir); });
  const std::string text = with_context("serialize config", [&] { return file_config_to_toml(config); });
  with_context("write " + paths.config_file.string(), [&] {
    fs::atomic_write_bytes(
        paths.config_file, text,
        {.durability = fs::Durability::Flush,
         .mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write});
  });
}

}  // namespace

// Works in three steps: parse the syntax, sort the top-level entries by position, then match each
// against the settings table. A key without a row matches nothing and is skipped without an error.
FileConfig parse_file_config(std::string_view toml_text) {
  toml::table doc;
  try {
    doc = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    throw Error(fmt::format("TOML parse error at {}: {}", position(e.source().begin), e.description()));
  }

  // Report the first bad key in the order the file gives them.
  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  // Iterating a toml::table goes by key, not by place in the file, hence the sort below. The
  // entries hold views and pointers into `doc`, which must outlive them.
  for (const auto& [key, value] : doc) entries.emplace_back(key.str(), &value);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.second->source().begin;
    const auto& pb = b.second->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });

  FileConfig config;
  for (const auto& [key, node] : entries) {
    try {
      for_each_field(config, [&, key = key, node = node](std::string_view name, auto& field) {
        // Each entry is compared with every row, and `field` already has its own type here, so the
        // matching read_value overload is fixed for each row.
        if (name == key) read_value(*node, field);
      });
    } catch (const BadValue& bad) {
      // The position is that of the key's value as a whole: a bad element inside a list is
      // reported at the start of the list. The first failure ends the parse and the partly filled
      // record is dropped.
      throw Error(fmt::format("key `{}` at {}: {}", key, position(node->source().begin), bad.message));
    }
  }
  return config;
}

std::string file_config_to_toml(const FileConfig& config) {
  std::string out;
  for_each_field(config, [&](std::string_view key, const auto& field) {
    // An absent field writes no line, so it is absent again when read back. With nothing set the
    // result is an empty text.
    if (!field) return;
    // The key goes out unquoted, so keys in the settings table must keep to the characters TOML
    // allows in bare keys: ASCII letters, digits, underscore and hyphen.
    out += key;
    out += " = ";
    out += toml_value(key, *field);
    out += '\n';
  });
  return out;
}

FileConfig load_file_config(const AppPaths& paths) {
  const auto& path = paths.config_file;
  const auto text = with_context("read " + path.string(), [&] { return fs::read_utf8_file_if_exists(path); });
  // No file and an empty file give the same record, but an empty one gets there through the
  // parser.
  if (!text) return FileConfig{};
  return with_context("parse " + path.string(), [&] { return parse_file_config(*text); });
}

void write_file_config(const AppPaths& paths, const FileConfig& config, bool force) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as an
  // existing file and needs `force`.
  if (!force && std::filesystem::exists(std::filesystem::symlink_status(paths.config_file, ec))) {
    throw Error(paths.config_file.string() + " already exists; rerun with --force to overwrite");
  }
  write_config(paths, config);
}

FileConfig upsert_auth_config(const AppPaths& paths, std::optional<std::string> api_base_url,
                              std::string api_key, std::string model) {
  // The key would land in a new file in place of the link, and the file the
  // link names (perhaps a shared dotfile) would keep its old contents: the
  // user must choose.
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(paths.config_file, ec))) {
    // The lambda only throws; the wrapper gives this refusal the same "write {path}" context as a
    // failed write in write_config.
    with_context("write " + paths.config_file.string(), [&] {
      throw Error(paths.config_file.string() + " is a symbolic link; refusing to replace it");
    });
  }
  // Loading comes before any change: it carries the other keys over, and a file that does not
  // parse stops the update here instead of being overwritten.
  FileConfig config = load_file_config(paths);
  auto key = clean_setting(std::move(api_key));
  if (!key) throw missing_value_error("api_key", paths.config_file);
  auto chosen_model = clean_setting(std::move(model));
  if (!chosen_model) throw missing_value_error("model", paths.config_file);
  auto base = clean_optional_setting(std::move(api_base_url));
  // The built-in address is stored as an ordinary value, so resolve_settings later treats it as
  // coming from the config file and ranks it above a session's base URL.
  config.api_base_url = base ? std::move(*base) : default_api_base_url();
  config.api_key = std::move(*key);
  config.model = std::move(*chosen_model);
  write_config(paths, config);
  return config;
}

}  // namespace kelvane::config
