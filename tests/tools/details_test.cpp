/*
 * Compares JSON built through `Details` with JSON built directly by nlohmann's library, in text
 * and in number kind. It also covers equal keys, replacing a key, the possible starting values and
 * moving the finished value out.
 */
#include "tools/details.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::tools {
namespace {

// Details built member by member hold the very value the library's own
// braced lists and assignments make: the same kinds of number, the same
// text, so a result's text does not depend on how its details were built.
TEST(Details, HoldWhatTheLibraryBuildsKindForKind) {
  const std::string shown = "src/a.cpp";
  const std::vector<std::string> lines = {" a", " b"};
  const std::uint64_t bytes = 12;
  const int exit_code = -1;
  const std::optional<int> no_code;
  // Moved into `built` below, so it must not be read after that.
  Details nested{{"line", std::size_t{3}}, {"text", "x"}};
  const nlohmann::json arguments = nlohmann::json::parse(R"({"command":"ls","n":[1,2.5]})");

  Details built{{"path", shown},
                {"bytes", bytes},
                {"exit_code", exit_code},
                {"missing", no_code ? DetailValue(*no_code) : DetailValue(nullptr)},
                {"ratio", 0.5},
                {"truncated", false},
                {"lines", lines},
                {"match", std::move(nested)},
                {"arguments", arguments},
                {"hint", "literal text"},
                {"view", std::string_view("viewed")}};
  const nlohmann::json expected = {
      {"path", shown},          {"bytes", bytes},
      {"exit_code", exit_code}, {"missing", nullptr},
      {"ratio", 0.5},           {"truncated", false},
      {"lines", lines},         {"match", {{"line", std::size_t{3}}, {"text", "x"}}},
      {"arguments", arguments}, {"hint", "literal text"},
      {"view", "viewed"}};
  // Equal text is not enough: 12 prints the same whether it is stored signed or unsigned. The loop
  // therefore compares the stored types, but of the top-level keys only, so the nested "line" is
  // checked by itself.
  EXPECT_EQ(built.value().dump(), expected.dump());
  for (const auto& [key, value] : expected.items()) {
    EXPECT_EQ(built.value().at(key).type(), value.type()) << key;
  }
  EXPECT_EQ(built.value().at("match").at("line").type(), nlohmann::json::value_t::number_unsigned);
  EXPECT_EQ(built.value().at("exit_code").type(), nlohmann::json::value_t::number_integer);
}

// In a braced list the first of two equal keys wins, so "k" is 1. `set` overwrites instead, and
// calls can be chained; after both calls there are two keys, not three.
TEST(Details, SetReplacesAndBracedListsKeepTheFirstOfTwoEqualKeys) {
  Details details{{"k", 1}, {"k", 2}};
  EXPECT_EQ(details.value(), (nlohmann::json{{"k", 1}, {"k", 2}}));
  EXPECT_EQ(details.value().at("k"), 1);
  details.set("k", "replaced").set("other", true);
  EXPECT_EQ(details.value().dump(), R"({"k":"replaced","other":true})");
  EXPECT_EQ(details.size(), 2U);
}

TEST(Details, StartAsAnEmptyObjectAListOrNullAndGiveTheirValueUp) {
  EXPECT_EQ(Details().value().dump(), "{}");
  // A null pointer gives JSON null, unlike the default constructor, which gives an empty object.
  EXPECT_EQ(Details(nullptr).value().dump(), "null");
  Details list = Details::list();
  EXPECT_EQ(list.value().dump(), "[]");
  list.push_back("a").push_back(Details{{"b", 2}});
  EXPECT_EQ(list.size(), 2U);
  // `take` is called on an rvalue and hands the array over, so `list` is not used afterwards.
  EXPECT_EQ(std::move(list).take().dump(), R"(["a",{"b":2}])");
  EXPECT_EQ(Details(nlohmann::json::array({1, 2})).value().dump(), "[1,2]");
}

}  // namespace
}  // namespace kelvane::tools
