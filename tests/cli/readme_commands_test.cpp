// Every kelvane command line the README shows must be one the program takes:
// a newcomer copies them as they stand.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.hpp"

namespace kelvane::cli {
namespace {

const BuiltInDefaults kReadmeDefaults{"https://api.kelvanet.test", "/bin/sh"};

std::string read_readme() {
  std::ifstream in(std::string(KELVANE_TEST_DATA_DIR) + "/../../README.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A stand-in for each placeholder the README writes in angle brackets.
std::string placeholder_value(const std::string& name) {
  if (name == "<id>" || name == "<run or job id>" || name == "<job id>")
    return "0123456789abcdef0123456789abcdef";
  return "x";
}

// Splits a command line as a shell would for the forms the README uses:
// blanks between words, double quotes around one, and `<...>` placeholders.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string word;
    if (line[i] == '"') {
      const std::size_t end = line.find('"', i + 1);
      word = line.substr(i + 1, end - i - 1);
      i = end == std::string::npos ? line.size() : end + 1;
    } else if (line[i] == '<') {
      const std::size_t end = line.find('>', i);
      word = placeholder_value(line.substr(i, end - i + 1));
      i = end == std::string::npos ? line.size() : end + 1;
    } else {
      const std::size_t end = line.find(' ', i);
      word = line.substr(i, end - i);
      i = end == std::string::npos ? line.size() : end;
    }
    words.push_back(word);
  }
  return words;
}

// The command lines of the README's shell blocks that start with
// "kelvane", without their comments; "a / b" shows two commands.
std::vector<std::string> readme_command_lines(const std::string& readme) {
  std::vector<std::string> lines;
  std::istringstream in(readme);
  std::string line;
  bool in_block = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      in_block = !in_block;
      continue;
    }
    std::vector<std::string> candidates;
    if (in_block) {
      candidates.push_back(line.substr(0, line.find(" #")));
    } else {
      // Inline code spans that hold a whole command with its arguments.
      for (std::size_t open = line.find('`'); open != std::string::npos; open = line.find('`', open)) {
        const std::size_t close = line.find('`', open + 1);
        if (close == std::string::npos) break;
        candidates.push_back(line.substr(open + 1, close - open - 1));
        open = close + 1;
      }
    }
    for (const std::string& candidate : candidates) {
      std::size_t start = 0;
      while (start <= candidate.size()) {
        std::size_t end = candidate.find(" / ", start);
        std::string one = candidate.substr(start, end == std::string::npos ? std::string::npos : end - start);
        while (!one.empty() && one.back() == ' ') one.pop_back();
        if (one.rfind("kelvane ", 0) == 0) lines.push_back(one);
        if (end == std::string::npos) break;
        start = end + 3;
      }
    }
  }
  return lines;
}

TEST(ReadmeCommands, EveryCommandLineShownParses) {
  const std::string readme = read_readme();
  ASSERT_FALSE(readme.empty()) << "README.md not found";
  const std::vector<std::string> lines = readme_command_lines(readme);
  // The shell blocks alone show more than a dozen; an empty list would mean
  // the reading above broke, not that the README is right.
  ASSERT_GT(lines.size(), 12u);
  for (const std::string& line : lines) {
    std::vector<std::string> words = words_of(line);
    words.erase(words.begin());  // the program's own name
    const CliParse parsed = Cli::parse(words, environment_from({}), kReadmeDefaults);
    if (const auto* exit = std::get_if<ExitRequest>(&parsed)) {
      EXPECT_EQ(exit->status, 0) << line << "\n" << exit->text;
    }
  }
}

// The reading above, on the shapes the README uses.
TEST(ReadmeCommands, LinesAreReadAsAShellWould) {
  const std::string text =
      "Run `kelvane daemon --port 9000 status` or `run --detach`.\n"
      "```sh\n"
      "kelvane jobs tail <run or job id>             # print a run's events\n"
      "kelvane agents merge <id> / kelvane agents undo   # two commands\n"
      "kelvane run \"add a test\"\n"
      "```\n";
  const std::vector<std::string> lines = readme_command_lines(text);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "kelvane daemon --port 9000 status");
  EXPECT_EQ(words_of(lines[1]),
            (std::vector<std::string>{"kelvane", "jobs", "tail", placeholder_value("<id>")}));
  EXPECT_EQ(lines[2], "kelvane agents merge <id>");
  EXPECT_EQ(lines[3], "kelvane agents undo");
  EXPECT_EQ(words_of(lines[4]), (std::vector<std::string>{"kelvane", "run", "add a test"}));
}

}  // namespace
}  // namespace kelvane::cli
