/*
 * Checks the text shown for one transcript entry: the body without its repeated summary, the
 * readable forms of list_files, search and bash results, the section labels and the context
 * fields. Most cases build an entry, pass it through body_of with a preview function that tags its
 * input, and compare the whole string, blank lines included. Tool results go in as JSON, so each
 * case also fixes what happens when a member is absent or of the wrong type. The last test puts
 * the parts together through entry_detail_lines.
 */
#include "tui/view/entry_detail.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tui/transcript/entry_builders.hpp"

namespace kelvane::tui {
namespace {

// Marks which form the output was previewed in, so the tests see both the
// text handed over and the flag.
std::vector<std::string> marking_preview(std::string_view text, bool compact) {
  return {std::string(compact ? "[pane] " : "[full] ") + std::string(text)};
}

// A tool result as the interface stores it: summary line, blank line, the
// details as pretty JSON.
TranscriptEntry result_with_details(std::string_view tool, const nlohmann::json& details) {
  // The summary has to be the same "did it" that body_of passes on; otherwise the first line would
  // count as part of the body and stay in the expected text.
  const nlohmann::json content{{"summary", "did it"}, {"details", details}};
  return tool_result_entry(tool, true, content.dump(), std::nullopt);
}

std::optional<std::string> body_of(const TranscriptEntry& entry, bool compact) {
  return entry_detail_body_text(entry, "did it", compact, marking_preview);
}

std::string numbered(std::string_view stem, int from, int to, std::string_view tail = "") {
  std::string out;
  // The newline stands before each item, not after it. Appended to a heading that already ends in
  // a newline, the list therefore starts after one blank line, and the result has no newline at
  // its end.
  for (int i = from; i <= to; ++i) out += "\n" + std::string(stem) + std::to_string(i) + std::string(tail);
  return out;
}

nlohmann::json paths(int count) {
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 1; i <= count; ++i) entries.push_back("p" + std::to_string(i));
  return entries;
}

TEST(EntryDetailBodyText, SummaryLineIsDroppedWithTheBlankLinesAfterIt) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> expected;
  };
  // The summary is recognised with spaces around it or with the "Summary: " label, but only on the
  // first line: "first\ndid it" stays whole. A body with nothing left after the cut gives nullopt,
  // not an empty string, which is how a caller tells that there is no body to show.
  const std::vector<Case> cases{
      {"blank_body", " \n\t", std::nullopt},
      {"only_summary", "  did it  ", std::nullopt},
      {"only_labelled_summary", "Summary: did it\n\n \n", std::nullopt},
      {"labelled_then_text", "Summary: did it\r\n\n  \nthe text\n", "the text"},
      {"summary_then_text", "did it\nmore", "more"},
      {"other_first_line_kept", "something\n\nmore  ", "something\n\nmore"},
      {"summary_later_kept", "first\ndid it", "first\ndid it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_of(plain_entry("Skill loaded", c.body), true), c.expected);
  }
}

TEST(EntryDetailBodyText, ListFilesShowsPathsAndHowManyAPaneHides) {
  struct Case {
    const char* name;
    nlohmann::json details;
    bool compact;
    std::string expected;
  };
  // The compact form stops at 20 paths and says how many it left out: 25 - 20 = 5, and 21 - 20 = 1
  // with the singular "path". Entries that are not strings are skipped before counting, so "only",
  // 7 and null make "1 of 1 path". A path that is missing or not a string is shown as ".".
  const std::vector<Case> cases{
      {"compact_25",
       {{"path", "src"}, {"entries", paths(25)}},
       true,
       "Path: src\nShowing 20 of 25 paths\n" + numbered("p", 1, 20) +
           "\n\n... 5 more paths hidden from the inspector."},
      {"full_25",
       {{"path", "src"}, {"entries", paths(25)}},
       false,
       "Path: src\nShowing 25 of 25 paths\n" + numbered("p", 1, 25)},
      {"compact_21_singular_hidden",
       {{"entries", paths(21)}},
       true,
       "Path: .\nShowing 20 of 21 paths\n" + numbered("p", 1, 20) +
           "\n\n... 1 more path hidden from the inspector."},
      {"one_path",
       {{"path", 3}, {"entries", {"only", 7, nullptr}}},
       true,
       "Path: .\nShowing 1 of 1 path\n\nonly"},
      {"none_truncated",
       {{"entries", nlohmann::json::array()}, {"truncated", true}},
       true,
       "Path: .\nShowing 0 of 0 paths\nlist_files hit its result cap; more paths may exist."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_of(result_with_details("list_files", c.details), c.compact), c.expected);
  }
}

TEST(EntryDetailBodyText, SearchKeepsOnlyMatchesWithPathAndText) {
  nlohmann::json many = nlohmann::json::array();
  // With 22 matches the compact form has to drop two and the full form none. The path and text are
  // alike in all of them, so the line number alone shows which ones were kept.
  for (int i = 1; i <= 22; ++i) many.push_back({{"path", "f"}, {"line", i}, {"text", "t"}});
  struct Case {
    const char* name;
    nlohmann::json details;
    bool compact;
    std::string expected;
  };
  // A match needs both its path and its text to count: of the three in the first case one lacks
  // the text and one is no object, which leaves "1 of 1". A missing or negative line number does
  // not drop the match but is shown as 0, and a missing pattern leaves the heading's value empty.
  const std::vector<Case> cases{
      {"one_match_of_three",
       {{"pattern", "foo"},
        {"matches",
         {{{"path", "a.cpp"}, {"line", 12}, {"text", "foo()"}},
          {{"path", "b.cpp"}, {"line", 3}},
          "not an object"}}},
       true,
       "Pattern: foo\nShowing 1 of 1 match\n\na.cpp:12 foo()"},
      {"line_missing_or_negative",
       {{"matches", {{{"path", "a"}, {"text", "x"}}, {{"path", "b"}, {"line", -4}, {"text", "y"}}}}},
       true,
       "Pattern: \nShowing 2 of 2 matches\n\na:0 x\nb:0 y"},
      {"compact_22",
       {{"pattern", "t"}, {"matches", many}},
       true,
       "Pattern: t\nShowing 20 of 22 matches\n" + numbered("f:", 1, 20, " t") +
           "\n\n... 2 more matches hidden from the inspector."},
      {"full_22",
       {{"pattern", "t"}, {"matches", many}},
       false,
       "Pattern: t\nShowing 22 of 22 matches\n" + numbered("f:", 1, 22, " t")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_of(result_with_details("search", c.details), c.compact), c.expected);
  }
}

TEST(EntryDetailBodyText, BashShowsResultDurationAndPreviewedStreams) {
  struct Case {
    const char* name;
    nlohmann::json details;
    bool compact;
    std::string expected;
  };
  // A timeout is reported even when an exit code is present. An exit code counts only as an
  // integer: -1 is shown as it is, while 1.5 is treated like a missing one and reads "terminated".
  // A missing or negative duration becomes 0 ms. Streams lose their trailing white space, and one
  // that is blank gets no heading.
  const std::vector<Case> cases{
      {"exit_with_both_streams",
       {{"command", "ls"},
        {"exit_code", 0},
        {"duration_ms", 12},
        {"stdout", "a\nb\n\n"},
        {"stderr", "warn  "}},
       false,
       "Command: ls\nResult: exit 0\nDuration: 12 ms\n\nSTDOUT\n[full] a\nb\n\nSTDERR\n[full] warn"},
      {"timed_out_wins_over_exit",
       {{"command", "sleep"}, {"timed_out", true}, {"exit_code", 1}},
       true,
       "Command: sleep\nResult: timed out\nDuration: 0 ms"},
      {"no_exit_code",
       {{"command", "x"}, {"stdout", " \n\t"}},
       true,
       "Command: x\nResult: terminated\nDuration: 0 ms"},
      {"negative_exit",
       {{"command", "x"}, {"exit_code", -1}, {"stderr", "bad"}},
       true,
       "Command: x\nResult: exit -1\nDuration: 0 ms\n\nSTDERR\n[pane] bad"},
      {"float_exit_is_absent",
       {{"command", "x"}, {"exit_code", 1.5}, {"duration_ms", -3}},
       true,
       "Command: x\nResult: terminated\nDuration: 0 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_of(result_with_details("bash", c.details), c.compact), c.expected);
  }
}

TEST(EntryDetailBodyText, OtherResultsStayPlainText) {
  const nlohmann::json listing{{"path", "src"}, {"entries", paths(2)}};
  // The cases below with this text hold a listing that could be rendered as paths, so getting the
  // JSON back unchanged shows that the title alone kept it plain.
  const std::string pretty = pretty_json_text(listing);
  struct Case {
    const char* name;
    TranscriptEntry entry;
    std::string expected;
  };
  // A tailored form needs an exact title, a tool that has such a form, and details that parse and
  // hold the expected member. When one of these fails, the text is shown as stored, with just the
  // summary removed: a trailing space in the title is enough.
  const std::vector<Case> cases{
      {"git_status_not_rendered", result_with_details("git_status", {{"command", "git status"}}),
       pretty_json_text({{"command", "git status"}})},
      {"list_files_without_entries", result_with_details("list_files", {{"path", "src"}}),
       pretty_json_text({{"path", "src"}})},
      {"bash_not_json", plain_entry("Tool result (bash)", "Summary: did it\n\nnot { json"), "not { json"},
      {"title_not_exact", plain_entry("Tool result (list_files) ", "Summary: did it\n\n" + pretty), pretty},
      {"not_a_result", plain_entry("Tool invocation (list_files)", "did it\n" + pretty), pretty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_of(c.entry, true), c.expected);
  }
}

TEST(EntryDetailBodySectionLabel, ByKindAndToolName) {
  // The tool name is matched with its case, so "Bash" falls to the general "Tool details" that
  // read_file gets as well.
  const std::vector<std::pair<std::string, std::string_view>> cases{
      {"You", "Transcript"},
      {"Assistant", "Transcript"},
      {"Assistant tool request", "Requested payload"},
      {"Tool invocation (bash)", "Invocation payload"},
      {"Tool result (bash)", "Command output"},
      {"Tool result (git_diff)", "Command output"},
      {"Tool result (git_status)", "Command output"},
      {"Tool result (search)", "Search matches"},
      {"Tool result (list_files)", "Listed paths"},
      {"Tool result (read_file)", "Tool details"},
      {"Tool result (Bash)", "Tool details"},
      {"Skill loaded", "Details"},
      {"Error", "Error details"},
      {"Recursive call started", "Recursive details"},
      {"Context handle", "Handle details"},
      {"Model changed", "Change"},
      {"Approval denied", "Approval details"},
  };
  for (const auto& [title, label] : cases) {
    SCOPED_TRACE(title);
    EXPECT_EQ(entry_detail_body_section_label(title), label);
  }
}

TEST(EntryContextFields, TraceThenHandles) {
  using Fields = std::vector<std::optional<ContextField>>;
  TranscriptEntry entry = plain_entry("Context handle", "Created h1");
  EXPECT_EQ(entry_context_fields(entry), Fields{});

  entry.handle_ids = {"h1", "h2"};
  EXPECT_EQ(entry_context_fields(entry), (Fields{ContextField{"Handles", "h1, h2"}}));

  // With a trace present the four trace fields come first. The nullopt between them and the
  // handles stands for a gap, and it appears only when both groups are there: the entry above
  // without a trace and the one below without handles have none.
  entry.trace = session::ExecutionTrace{"tree-9", std::string("rc_4"), std::nullopt, 2};
  EXPECT_EQ(entry_context_fields(entry),
            (Fields{ContextField{"Call tree", "tree-9"}, ContextField{"Depth", "2"},
                    ContextField{"Recursive call", "rc_4"}, ContextField{"Parent call", "none"}, std::nullopt,
                    ContextField{"Handles", "h1, h2"}}));

  entry.handle_ids.clear();
  entry.trace = session::ExecutionTrace{"root-tree", std::nullopt, std::string("rc_1"), std::nullopt};
  EXPECT_EQ(entry_context_fields(entry),
            (Fields{ContextField{"Call tree", "root-tree"}, ContextField{"Depth", "0"},
                    ContextField{"Recursive call", "root"}, ContextField{"Parent call", "rc_1"}}));
}

/// The texts of `lines`, one per line.
std::vector<std::string> detail_line_texts(const std::vector<StyledLine>& lines) {
  std::vector<std::string> texts;
  for (const StyledLine& line : lines) {
    std::string text;
    for (const StyledSpan& span : line) text += span.text;
    texts.push_back(text);
  }
  return texts;
}

TEST(EntryDetailLines, SectionsAppearOnlyWhenTheyHaveSomethingToShow) {
  // A body that only repeats the summary gets no body section; no trace and
  // no handles, no Context section.
  TranscriptEntry entry = plain_entry("Assistant", "All done.");
  const std::vector<std::string> short_view = detail_line_texts(entry_detail_lines(entry, true));
  ASSERT_FALSE(short_view.empty());
  EXPECT_NE(short_view[0].find(std::string(navigator_kind_heading(entry.navigator_kind()))),
            std::string::npos);
  // The heading in element 0 is compared by its kind alone, above; the rest is compared line for
  // line, where the empty strings are the gaps before each section.
  EXPECT_EQ(std::vector<std::string>(short_view.begin() + 1, short_view.end()),
            (std::vector<std::string>{"", "SUMMARY", "All done."}));

  // Now the body goes on after its first line, so the summary is cut from it and the remainder
  // gets a section of its own. The section label appears in capitals here, as "TRANSCRIPT".
  entry.body = "All done.\n\nThe tests pass.";
  entry.handle_ids = {"h1"};
  const std::vector<std::string> full_view = detail_line_texts(entry_detail_lines(entry, false));
  EXPECT_EQ(std::vector<std::string>(full_view.begin() + 1, full_view.end()),
            (std::vector<std::string>{"", "SUMMARY", "All done.", "", "TRANSCRIPT", "The tests pass.", "",
                                      "CONTEXT", "Handles: h1"}));
}

}  // namespace
}  // namespace kelvane::tui
