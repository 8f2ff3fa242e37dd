/*
 * Pins the text form of a context handle in both directions: how a payload becomes compact text
 * and a hash, how a handle is written out, and what the reader accepts or refuses. The writing
 * checks start from one small handle, write it and read it back, so the equality holds just when
 * writer and reader agree on its fields. Refused inputs go through a helper that turns the thrown
 * error into text, which is then compared by its beginning.
 */
#include "context/context_handle.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "error/error.hpp"

namespace kelvane::context {
namespace {

// Sets the five required metadata keys and none of the optional ones. The payload is given with b
// before a, but its compact form is {"a":"x","b":1}, which is the 15 bytes in byte_size, so change
// the two together.
ContextHandle minimal() {
  ContextHandle h;
  h.metadata.id = "ctx_0123456789abcdef0123456789abcdef";
  h.metadata.kind = ContextHandleKind::FileSpan;
  h.metadata.created_at = time::parse_strict("2025-03-01T09:30:00.500Z");
  h.metadata.byte_size = 15;
  h.metadata.label = "src/a.rs:1-9";
  h.payload = nlohmann::json::parse(R"({"b":1,"a":"x"})");
  return h;
}

// Text that reads without error comes back as "no error", which then fails the caller's prefix
// check. An exception of another type is not caught here and fails the test by itself.
std::string read_error(std::string_view text) {
  try {
    read_context_handle(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(ContentHash, SipHash13OfTheCompactPayload) {
  struct Case {
    const char* payload;
    const char* compact;
    const char* hash;
  };
  // The hash is taken over the compact text, so member order in the input has no effect. Handle
  // files carry this value, so a different result for the same text would no longer match what is
  // already stored.
  const Case cases[] = {
      {R"("abc")", R"("abc")", "8b3a3d95722b93ea"},
      {R"({"b":1,"a":"x"})", R"({"a":"x","b":1})", "362950db16a6444f"},
      {"null", "null", "b22f496bc882d1d1"},
      {"\"\xC3\xA9\"", "\"\xC3\xA9\"", "3a7279695503d86b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::string compact = payload_text(nlohmann::json::parse(c.payload));
    EXPECT_EQ(compact, c.compact);
    EXPECT_EQ(content_hash(compact), c.hash);
  }
  EXPECT_EQ(payload_text(nlohmann::json::parse("\"\xC3\xA9\"")).size(), 4u);
}

TEST(ContextHandleJson, HandleFileWithFiveMetadataKeys) {
  // Metadata keys keep a fixed order that is not alphabetical, while payload members come out
  // sorted. No newline follows the last brace.
  EXPECT_EQ(to_pretty_json(minimal()),
            "{\n"
            "  \"metadata\": {\n"
            "    \"id\": \"ctx_0123456789abcdef0123456789abcdef\",\n"
            "    \"kind\": \"file_span\",\n"
            "    \"created_at\": \"2025-03-01T09:30:00.500Z\",\n"
            "    \"byte_size\": 15,\n"
            "    \"label\": \"src/a.rs:1-9\"\n"
            "  },\n"
            "  \"payload\": {\n"
            "    \"a\": \"x\",\n"
            "    \"b\": 1\n"
            "  }\n"
            "}");
  EXPECT_EQ(read_context_handle(to_pretty_json(minimal())), minimal());
}

TEST(ContextHandleJson, OptionalKeysWrittenOnlyWhenPresent) {
  ContextHandle h = minimal();
  h.metadata.content_hash = "362950db16a6444f";
  h.metadata.parent_handle_ids = {"ctx_a"};
  h.metadata.parent_recursive_call_id = "rcall_1";
  h.metadata.source_path = "src/a.rs";
  h.metadata.source_modified_at = time::parse_strict("2025-03-01T09:30:00Z");
  const std::string text = to_pretty_json(h);
  EXPECT_NE(text.find("\"parent_handle_ids\": [\n      \"ctx_a\"\n    ],"), std::string::npos) << text;
  // The closing brace right after this value shows that it is the last metadata key. A time
  // without a fraction is written without .000.
  EXPECT_NE(text.find("\"source_modified_at\": \"2025-03-01T09:30:00Z\"\n  },"), std::string::npos) << text;
  EXPECT_EQ(read_context_handle(text), h);
  // As a JSON value the same metadata has its keys sorted, unlike in the file text above.
  EXPECT_EQ(metadata_to_json(h.metadata).dump(),
            R"({"byte_size":15,"content_hash":"362950db16a6444f","created_at":"2025-03-01T09:30:00.500Z",)"
            R"("id":"ctx_0123456789abcdef0123456789abcdef","kind":"file_span","label":"src/a.rs:1-9",)"
            R"("parent_handle_ids":["ctx_a"],"parent_recursive_call_id":"rcall_1",)"
            R"("source_modified_at":"2025-03-01T09:30:00Z","source_path":"src/a.rs"})");
  EXPECT_EQ(metadata_to_json(minimal().metadata).size(), 5u);
}

TEST(ContextHandleJson, ReaderRules) {
  const std::string meta =
      R"("id":"ctx_1","kind":"git_diff","created_at":"2025-03-01T09:30:00+02:00","byte_size":2,"label":"l")";
  // A null optional key reads as absent, and the unknown key x is passed over.
  const ContextHandle h = read_context_handle(
      "{\"metadata\":{" + meta + R"(,"content_hash":null,"source_path":null,"x":1},"payload":[]})");
  EXPECT_EQ(h.metadata.kind, ContextHandleKind::GitDiff);
  // The offset is folded into UTC: 09:30 at +02:00 is 07:30Z.
  EXPECT_EQ(time::format_rfc3339(h.metadata.created_at), "2025-03-01T07:30:00Z");
  EXPECT_EQ(h.metadata.content_hash, std::nullopt);
  EXPECT_TRUE(h.metadata.parent_handle_ids.empty());
  EXPECT_EQ(h.payload, nlohmann::json::array());
  // A null payload still counts as a payload; it is the missing key that is refused, as the first
  // case below shows.
  EXPECT_EQ(read_context_handle("{\"metadata\":{" + meta + "},\"payload\":null}").payload, nullptr);

  struct Case {
    const char* name;
    std::string text;
    const char* message_start;
  };
  // The two kind cases also lack created_at, byte_size and label, yet the message is about kind: a
  // bad value is reported before missing fields. A null parent_handle_ids is refused, although a
  // null content_hash is accepted above.
  const Case cases[] = {
      {"no payload", "{\"metadata\":{" + meta + "}}", "missing field `payload`"},
      {"no metadata", R"({"payload":1})", "missing field `metadata`"},
      {"no label",
       R"({"metadata":{"id":"ctx_1","kind":"file","created_at":"2025-03-01T09:30:00Z","byte_size":2},"payload":1})",
       "missing field `label`"},
      {"id twice", "{\"metadata\":{\"id\":\"a\"," + meta + "},\"payload\":1}", "duplicate field `id`"},
      {"unknown kind", R"({"metadata":{"id":"a","kind":"File"}})",
       "unknown variant `File`, expected one of `file`, `file_span`, `file_set`, `search_results`, "
       "`git_diff`, "
       "`command_output`, `session_summary`"},
      {"kind a number", R"({"metadata":{"id":"a","kind":1}})", "expected value"},
      {"parent ids null", "{\"metadata\":{" + meta + R"(,"parent_handle_ids":null},"payload":1})",
       "invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = read_error(c.text);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the rest of the message open.
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
  }
}

}  // namespace
}  // namespace kelvane::context
