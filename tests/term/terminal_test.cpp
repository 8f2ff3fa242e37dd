#include "term/terminal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "term/memory_backend.hpp"
#include "text/display_width.hpp"
#include "text/unicode.hpp"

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

// Text that moves up a row (an answer followed at its end) is scrolled by
// the terminal: the frame writes the new row, not every row again.
TEST(Renderer, TextThatMovesUpIsScrolledAndOnlyTheNewRowWritten) {
  Screen s(Size{40, 6});
  std::vector<std::string> rows;
  const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"};
  for (int n = 0; n < 6; ++n)
    rows.push_back(std::string("|") + words[n] + " " + words[n + 1] + " and more text " + words[n]);
  s.draw_rows(rows);
  rows.erase(rows.begin());
  rows.emplace_back("|the newest row");
  s.draw_rows(rows);
  s.expect_shows_last_frame();
  EXPECT_TRUE(s.last_write().starts_with("\x1b[1;6r\x1b[1S\x1b[r")) << s.last_write();
  EXPECT_LT(s.last_write().size(), 60u) << s.last_write();

  // Within a region: the rows above and below stay, the region scrolls.
  std::vector<std::string> framed{"== title =="};
  for (int n = 0; n < 4; ++n)
    framed.push_back(std::string(words[n]) + " is the word of line " + words[n + 2]);
  framed.emplace_back("== footer ==");
  s.draw_rows(framed);
  framed.erase(framed.begin() + 1);
  framed.insert(framed.end() - 1, "line 4 is new");
  s.draw_rows(framed);
  s.expect_shows_last_frame();
  EXPECT_TRUE(s.last_write().starts_with("\x1b[2;")) << s.last_write();  // the title row stays
  EXPECT_LT(s.last_write().size(), 70u) << s.last_write();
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
  // The cursor is hidden again too: the screen's state is not known.
  s.terminal.invalidate();
  s.draw_rows({"one", "two", "three"});
  EXPECT_EQ(s.last_write(), "\x1b[0m\x1b[2J\x1b[1;1Hone\x1b[2;1Htwo\x1b[3;1Hthree\x1b[?25l");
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

// A terminal that joins characters into clusters as modern terminals do,
// and draws a cluster at a width of its own rather than the sum of its
// cells: a code point joins the open cluster when it is zero-width, when
// it follows a ZWJ, or when it is the second regional indicator of a flag.
// A cursor move closes the open cluster, except on a terminal that, as
// tmux does, joins the next character other than ASCII that follows a ZWJ
// to the cell before the cursor wherever the cursor went. Writing over
// half of a wide cluster blanks the whole of it.
class ClusteringTerminal {
 public:
  struct Widths {
    /// Width of a cluster of more than one code point, given the width of
    /// its first one.
    int (*joined)(int first_width);
    /// Width of a lone regional indicator.
    int regional_indicator;
    /// Whether two regional indicators join into one flag.
    bool joins_flags;
    /// Whether a ZWJ joins what follows it even after a cursor move.
    bool joiner_outlives_moves = false;
  };

  ClusteringTerminal(Size size, Widths widths)
      : size_(size), widths_(widths), cells_(std::size_t{size.width} * size.height, " ") {}

  void play(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
      if (bytes[i] == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        std::size_t j = i + 2;
        while (j < bytes.size() && (bytes[j] < 0x40 || bytes[j] > 0x7E)) ++j;
        ASSERT_LT(j, bytes.size());
        csi(bytes.substr(i + 2, j - i - 2), bytes[j]);
        i = j + 1;
      } else {
        put(text::decode_one(bytes, i));
      }
    }
  }

  /// The text shown in each cell; empty for the columns a wide cluster
  /// covers beyond its first.
  const std::vector<std::string>& cells() const { return cells_; }
  const std::string& at(int x, int y) const { return cells_[index(x, y)]; }

 private:
  static bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

  std::size_t index(int x, int y) const { return static_cast<std::size_t>(y) * size_.width + x; }

  void csi(std::string_view params, char final) {
    open_ = false;
    if (final == 'J') {
      std::fill(cells_.begin(), cells_.end(), std::string(" "));
      std::fill(owner_.begin(), owner_.end(), -1);
      return;
    }
    std::vector<int> n(1, 0);
    for (const char c : params) {
      if (c == ';') {
        n.push_back(0);
      } else if (c >= '0' && c <= '9') {
        n.back() = n.back() * 10 + (c - '0');
      }
    }
    if (final == 'H') {
      cy_ = std::max(n[0], 1) - 1;
      cx_ = std::max(n.size() > 1 ? n[1] : 1, 1) - 1;
    } else if (final == 'C') {
      cx_ = std::min(cx_ + std::max(n[0], 1), size_.width - 1);
    }
  }

  // Blanks the wide cluster that covers (x, y), if any.
  void blank_cluster_at(int x, int y) {
    const int start = owner_[index(x, y)];
    if (start < 0) return;
    for (int i = start; i < size_.width && owner_[index(i, y)] == start; ++i) {
      cells_[index(i, y)] = " ";
      owner_[index(i, y)] = -1;
    }
  }

  // Draws the open cluster at `width` columns from its start.
  void place_open_cluster(int width) {
    blank_cluster_at(ox_, cy_);
    for (int i = 0; i < width && ox_ + i < size_.width; ++i) {
      blank_cluster_at(ox_ + i, cy_);
      cells_[index(ox_ + i, cy_)] = i == 0 ? cluster_ : std::string();
      owner_[index(ox_ + i, cy_)] = ox_;
    }
    cx_ = std::min<int>(ox_ + width, size_.width);
  }

  void put(char32_t c) {
    const bool after_joiner = std::exchange(joiner_pending_, false);
    if (c == 0x200D) joiner_pending_ = true;
    const int own = text::char_width(c);
    if (after_joiner && widths_.joiner_outlives_moves && !open_ && c >= 0x80 && own > 0 && cx_ > 0) {
      // Reopens the cluster before the cursor (a blank cell is one too).
      const int start = owner_[index(cx_ - 1, cy_)] >= 0 ? owner_[index(cx_ - 1, cy_)] : cx_ - 1;
      open_ = true;
      ox_ = start;
      cluster_ = cells_[index(start, cy_)];
      int width = 0;
      while (start + width < size_.width && owner_[index(start + width, cy_)] == start) ++width;
      first_width_ = std::max(width, 1);
      lone_indicator_ = false;
      last_ = 0x200D;
    }
    const bool joins = open_ && (own == 0 || last_ == 0x200D ||
                                 (widths_.joins_flags && is_regional_indicator(c) && lone_indicator_));
    if (joins) {
      text::append_utf8(cluster_, c);
      lone_indicator_ = false;
      last_ = c;
      place_open_cluster(widths_.joined(first_width_));
      return;
    }
    if (own == 0 || cx_ >= size_.width) return;
    open_ = true;
    ox_ = cx_;
    cluster_.clear();
    text::append_utf8(cluster_, c);
    lone_indicator_ = is_regional_indicator(c);
    first_width_ = lone_indicator_ ? widths_.regional_indicator : own;
    last_ = c;
    place_open_cluster(first_width_);
  }

  Size size_;
  Widths widths_;
  std::vector<std::string> cells_;
  std::vector<int> owner_ = std::vector<int>(cells_.size(), -1);
  int cx_ = 0;
  int cy_ = 0;
  bool open_ = false;
  int ox_ = 0;
  std::string cluster_;
  int first_width_ = 1;
  bool lone_indicator_ = false;
  char32_t last_ = 0;
  bool joiner_pending_ = false;
};

// A box whose second row changes from plain text to emoji: a family
// joined with ZWJ, a flag, a heart with its variation selector and a
// keycap. However the terminal draws them, every other character of the
// frame, the box's right border included, shows at its own column, and the
// screen reads as the same frame drawn from scratch.
TEST(Renderer, ClustersDrawnAtAnotherWidthNeverShiftTheRestOfTheRow) {
  const Size size{24, 4};
  const auto box = [](Frame& f, std::string_view row) {
    f.buffer.set_string(0, 0, "\xE2\x94\x8C" + std::string(22, '-') + "\xE2\x94\x90", {});
    f.buffer.set_string(0, 1, "\xE2\x94\x82", {});
    f.buffer.set_string(1, 1, row, Style{}.foreground(kRed));
    f.buffer.set_string(23, 1, "\xE2\x94\x82", {});
    f.buffer.set_string(0, 2, "\xE2\x94\x82 unchanged below      \xE2\x94\x82", {});
    f.buffer.set_string(0, 3, "\xE2\x94\x94" + std::string(22, '-') + "\xE2\x94\x98", {});
  };
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 2 columns in cells
  const std::string flag = "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8";                     // 2
  const std::string heart = "\xE2\x9D\xA4\xEF\xB8\x8F";                            // 1
  const std::string keycap = "1\xEF\xB8\x8F\xE2\x83\xA3";                          // 1
  const std::string emoji_row = "a" + family + "b" + flag + "c" + heart + "d" + keycap + "e";

  struct Case {
    const char* name;
    ClusteringTerminal::Widths widths;
  };
  const Case cases[] = {
      // A joined cluster as wide as its first character, a flag two wide.
      {"first character's width", {[](int first) { return first; }, 1, true}},
      // Every joined cluster two wide.
      {"two wide", {[](int) { return 2; }, 1, true}},
      // Regional indicators two wide each, never joined.
      {"wide regional indicators", {[](int first) { return first; }, 2, false}},
      // A ZWJ that joins what comes next wherever the cursor went (tmux).
      {"joiner outliving cursor moves", {[](int first) { return first; }, 1, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s(size);
    s.terminal.draw([&](Frame& f) { box(f, "plain text of a row"); });
    s.terminal.draw([&](Frame& f) { box(f, emoji_row); });
    ClusteringTerminal changed(size, c.widths);
    for (const std::string& bytes : s.backend.writes()) changed.play(bytes);

    s.terminal.invalidate();
    s.terminal.draw([&](Frame& f) { box(f, emoji_row); });
    ClusteringTerminal from_scratch(size, c.widths);
    from_scratch.play(s.last_write());

    const Buffer& frame = s.terminal.last_frame();
    for (std::uint16_t y = 0; y < size.height; ++y) {
      for (std::uint16_t x = 0; x < size.width; ++x) {
        const std::string& symbol = frame.at(x, y).symbol;
        std::size_t pos = 0;
        const char32_t first = symbol.empty() ? 0 : text::decode_one(symbol, pos);
        // Only the characters that every terminal draws one wide.
        if (symbol == " " || pos != symbol.size() || text::char_width(first) != 1 ||
            (first >= 0x1F1E6 && first <= 0x1F1FF))
          continue;
        EXPECT_EQ(changed.at(x, y), symbol) << "changed frame, column " << x << ", row " << y;
        EXPECT_EQ(from_scratch.at(x, y), symbol) << "from scratch, column " << x << ", row " << y;
      }
    }
    EXPECT_EQ(changed.cells(), from_scratch.cells());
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
