// The transcript reads each tool's labels, diffs and views from its row of
// the tool table.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "protocol/tool_table.hpp"
#include "tui/transcript/entry_builders.hpp"
#include "tui/view/entry_detail.hpp"

namespace kelvane::tui {
namespace {

using nlohmann::json;

// Expected values are read from the table itself, so a new row is covered without changing this
// test.
TEST(ToolTableViews, EveryToolsResultHeadingPatchAndDiffComeFromItsRow) {
  constexpr std::string_view kPatch = "@@ -1 +1 @@\n-x\n+y";
  for (const protocol::ToolSpec& tool : protocol::kToolTable) {
    const std::string name(tool.name);
    SCOPED_TRACE(name);
    EXPECT_EQ(entry_detail_body_section_label("Tool result (" + name + ")"), tool.result_label);

    json arguments{{"path", "a.txt"}, {"patch", kPatch}};
    // The right side is evaluated first, so the list holds a copy of the plain arguments, made
    // before this key is added.
    if (!tool.changed_path_list.empty()) arguments[tool.changed_path_list] = json::array({arguments});
    const std::optional<std::string> diff = tool_call_diff(name, arguments);
    if (tool.patch_argument.empty()) {
      EXPECT_EQ(diff, std::nullopt);
    } else if (tool.changed_path_list.empty()) {
      EXPECT_EQ(diff, std::string(kPatch));
    } else {
      // Tools that take a list of changes get a heading with the path above the patch.
      EXPECT_EQ(diff, "Patch for a.txt\n" + std::string(kPatch));
    }

    // The output looks like a diff for each tool, so whether one is attached depends on the row
    // alone.
    const json content{{"summary", "done"}, {"details", {{"stdout", "diff --git a b"}}}};
    const TranscriptEntry entry = tool_result_entry(name, true, content.dump(), std::nullopt);
    EXPECT_EQ(entry.diff.has_value(), !tool.result_diff_detail.empty());
  }
  EXPECT_EQ(entry_detail_body_section_label("Tool result (fetch_url)"), "Tool details");
}

}  // namespace
}  // namespace kelvane::tui
