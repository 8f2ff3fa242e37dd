#include "term/terminal.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "term/memory_backend.hpp"

namespace kelvane::term {

// A failed comparison of two buffers shows their rows, not their bytes.
void PrintTo(const Buffer& b, std::ostream* os) {
  for (std::uint16_t y = 0; y < b.size().height; ++y) *os << "\n|" << b.row_text(y) << "|";
}

namespace {

const Color kRed = Color::rgb(200, 0, 0);
const Color kBlue = Color::rgb(0, 0, 255);

// A terminal over an in-memory screen; `draw` paints text given per row.
struct Screen {
  explicit Screen(Size size, ColorMode mode = ColorMode::Color) : backend(size), terminal(backend, mode) {}

  void draw_rows(const std::vector<std::string>& rows, const Style& style = {},
                 std::optional<Position> cursor = std::nullopt) {
    terminal.draw([&](Frame& f) {
      for (std::size_t y = 0; y < rows.size(); ++y)
        f.buffer.set_string(0, static_cast<std::uint16_t>(y), rows[y], style);
      f.cursor = cursor;
    });
  }
  // The screen shows exactly the last frame, and nothing unexpected was written.
  void expect_shows_last_frame() const {
    EXPECT_EQ(backend.screen(), terminal.last_frame());
    EXPECT_EQ(backend.unknown_sequences(), std::vector<std::string>{});
  }
  std::size_t write_count() const { return backend.writes().size(); }
  const std::string& last_write() const { return backend.writes().back(); }

  MemoryBackend backend;
  Terminal terminal;
};

TEST(Renderer, FirstFrameClearsAndPaintsEverythingButBlanks) {
  Screen s(Size{10, 3});
  s.terminal.draw([](Frame& f) {
    f.buffer.set_string(0, 0, "hi", Style{}.foreground(kRed).with(kBold));
    f.buffer.set_string(2, 2,
                        "\xE4\xB8\xAD"
                        "e\xCC\x81",
                        {});
  });
  EXPECT_EQ(s.write_count(), 1u);
  EXPECT_EQ(s.last_write(),
            "\x1b[0m\x1b[2J"
            "\x1b[1;1H\x1b[1;38;2;200;0;0mhi"
            "\x1b[3;3H\x1b[22;39m\xE4\xB8\xAD"
            "e\xCC\x81"
            "\x1b[?25l");
  s.expect_shows_last_frame();
}

TEST(Renderer, WritesOnlyTheCellsThatChanged) {
  Screen s(Size{12, 3});
  s.draw_rows({"hello world", "second row", "third"});
  s.draw_rows({"hello world", "secXnd rYw", "third"});
  EXPECT_EQ(s.last_write(), "\x1b[2;4HX\x1b[4CY");
  s.expect_shows_last_frame();

  // Next to each other: no cursor move between them.
  s.draw_rows({"hello world", "secXnd rYw", "thIRD"});
  EXPECT_EQ(s.last_write(), "\x1b[3;3HIRD");

  // A frame that changes nothing writes nothing.
  const std::size_t writes = s.write_count();
  s.draw_rows({"hello world", "secXnd rYw", "thIRD"});
  EXPECT_EQ(s.write_count(), writes);

  // A cell that only changes its style is written again.
  s.terminal.draw([](Frame& f) {
    f.buffer.set_string(0, 0, "hello world", {});
    f.buffer.set_string(0, 1, "secXnd rYw", {});
    f.buffer.set_string(0, 2, "thIRD", {});
    f.buffer.set_style(Rect{1, 0, 1, 1}, Style{}.background(kBlue));
  });
  EXPECT_EQ(s.last_write(), "\x1b[1;2H\x1b[48;2;0;0;255me\x1b[0m");
  s.expect_shows_last_frame();
}

TEST(Renderer, ChangesAttributesWithTheFewestCodesAndResetsAtTheEnd) {
  Screen s(Size{6, 1});
  s.terminal.draw([](Frame& f) {
    f.buffer.set_string(0, 0, "a", Style{}.with(kBold));
    f.buffer.set_string(1, 0, "b", Style{}.with(kBold | kDim));
    f.buffer.set_string(2, 0, "c", Style{}.with(kDim));
    f.buffer.set_string(3, 0, "d", Style{}.foreground(kRed).with(kDim));
    f.buffer.set_string(4, 0, "e", {});
  });
  EXPECT_EQ(s.last_write(),
            "\x1b[0m\x1b[2J\x1b[1;1H"
            "\x1b[1ma\x1b[2mb\x1b[22;2mc\x1b[38;2;200;0;0md\x1b[22;39me"
            "\x1b[?25l");
  s.expect_shows_last_frame();
}

TEST(Renderer, WritesNoColourUnderNoColorButKeepsBoldAndDim) {
  Screen s(Size{4, 1}, ColorMode::NoColor);
  s.terminal.draw([](Frame& f) {
    f.buffer.set_string(0, 0, "ab", Style{}.foreground(kRed).background(kBlue).with(kBold));
    f.buffer.set_string(2, 0, "c", Style{}.foreground(kBlue).with(kDim));
  });
  EXPECT_EQ(s.last_write(), "\x1b[0m\x1b[2J\x1b[1;1H\x1b[1mab\x1b[22;2mc\x1b[0m\x1b[?25l");
}

TEST(Renderer, AResizePaintsEverythingAgain) {
  Screen s(Size{8, 2});
  s.draw_rows({"one", "two"});
  s.backend.resize(Size{10, 3});
  s.draw_rows({"one", "two", "three"});
  EXPECT_EQ(s.last_write(), "\x1b[0m\x1b[2J\x1b[1;1Hone\x1b[2;1Htwo\x1b[3;1Hthree");
  s.expect_shows_last_frame();
  // As does a frame after `invalidate`, with the same size.
  s.terminal.invalidate();
  s.draw_rows({"one", "two", "three"});
  EXPECT_EQ(s.last_write(), "\x1b[0m\x1b[2J\x1b[1;1Hone\x1b[2;1Htwo\x1b[3;1Hthree");
}

TEST(Renderer, ShowsTheCursorOnlyWhereAndWhenAsked) {
  Screen s(Size{8, 3});
  s.draw_rows({"abc"}, {}, Position{3, 1});
  EXPECT_EQ(s.last_write(), "\x1b[0m\x1b[2J\x1b[1;1Habc\x1b[2;4H\x1b[?25h");
  EXPECT_EQ(s.backend.cursor(), (Position{3, 1}));
  // Cells written: the cursor is put back.
  s.draw_rows({"abd"}, {}, Position{3, 1});
  EXPECT_EQ(s.last_write(), "\x1b[1;3Hd\x1b[2;4H");
  s.draw_rows({"abd"}, {}, Position{5, 2});
  EXPECT_EQ(s.last_write(), "\x1b[3;6H");
  s.draw_rows({"abd"});
  EXPECT_EQ(s.last_write(), "\x1b[?25l");
  EXPECT_EQ(s.backend.cursor(), std::nullopt);
  // Outside the screen is allowed; the terminal keeps it at the edge.
  s.draw_rows({"abd"}, {}, Position{20, 9});
  EXPECT_EQ(s.last_write(), "\x1b[10;21H\x1b[?25h");
}

TEST(Renderer, ReplacesWideCharactersByNarrowOnesAndBack) {
  Screen s(Size{6, 1});
  s.draw_rows({"\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD"});
  s.draw_rows(
      {"a\xE4\xB8\xAD"
       "bc"});
  s.expect_shows_last_frame();
  s.draw_rows(
      {"\xE4\xB8\xAD"
       "b\xE4\xB8\xAD"});
  s.expect_shows_last_frame();
  s.draw_rows({"abcdef"});
  s.expect_shows_last_frame();
}

// Random frames, each a few random edits of the one before: after every
// frame the played-back screen must equal the frame.
TEST(Renderer, TheScreenFollowsAnySequenceOfFrames) {
  const std::vector<std::string> pieces = {"a",   "b", " ", "\xE4\xB8\xAD", "e\xCC\x81", "\xF0\x9F\x98\x80",
                                           "xyz", "\t"};
  const std::vector<Style> styles = {Style{}, Style{}.with(kBold), Style{}.with(kDim).foreground(kRed),
                                     Style{}.background(kBlue),
                                     Style{}.foreground(Color::rgb(1, 2, 3)).with(kBold | kDim)};
  std::mt19937 rng(12345);
  const Size size{13, 5};
  Screen s(size);
  Buffer model(size);
  for (int frame = 0; frame < 300; ++frame) {
    const int edits = static_cast<int>(rng() % 6);
    for (int i = 0; i < edits; ++i) {
      const auto x = static_cast<std::uint16_t>(rng() % size.width);
      const auto y = static_cast<std::uint16_t>(rng() % size.height);
      if (rng() % 8 == 0) {
        model.clear(Rect{x, y, static_cast<std::uint16_t>(rng() % 5), 1});
      } else {
        model.set_string(x, y, pieces[rng() % pieces.size()], styles[rng() % styles.size()]);
      }
    }
    s.terminal.draw([&](Frame& f) { f.buffer = model; });
    ASSERT_EQ(s.backend.screen(), s.terminal.last_frame()) << "frame " << frame;
    ASSERT_EQ(s.backend.unknown_sequences(), std::vector<std::string>{}) << "frame " << frame;
  }
}

// A backend whose writes fail until told otherwise.
class FailingBackend : public MemoryBackend {
 public:
  using MemoryBackend::MemoryBackend;
  void write(std::string_view bytes) override {
    if (failing) throw Error("write failed");
    MemoryBackend::write(bytes);
  }
  bool failing = false;
};

TEST(Renderer, AFailedWriteMakesTheNextFramePaintEverything) {
  FailingBackend backend(Size{6, 1});
  Terminal terminal(backend, ColorMode::Color);
  terminal.draw([](Frame& f) { f.buffer.set_string(0, 0, "abc", {}); });
  backend.failing = true;
  EXPECT_THROW(terminal.draw([](Frame& f) { f.buffer.set_string(0, 0, "abd", {}); }), Error);
  backend.failing = false;
  terminal.draw([](Frame& f) { f.buffer.set_string(0, 0, "abd", {}); });
  EXPECT_EQ(backend.writes().back(), "\x1b[0m\x1b[2J\x1b[1;1Habd");
}

}  // namespace
}  // namespace kelvane::term
