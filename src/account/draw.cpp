/*
 * Paints one frame of the account screen into the frame's buffer, reading everything it shows from
 * the state. The area is cut into a header, a body and an action strip, and the body is shared
 * about two to one between the selected tab's panel and the status panel. Text is first gathered
 * as lines; draw_panel then puts a border around them and wraps them inside it. An open model
 * picker is painted last, over the panels already in the buffer.
 */
#include "account/draw.hpp"

#include <algorithm>

#include "term/layout.hpp"
#include "term/widgets.hpp"
#include "text/unicode.hpp"
#include "theme/theme.hpp"

namespace kelvane::account {
namespace {

// Popups lie on the panel colour; a list's selected row on the highlight.
theme::Rgb account_surface_color() { return theme::panel_color(); }
theme::Rgb account_selection_color() { return theme::highlight_color(); }

term::Color account_color(theme::Rgb rgb) { return term::Color::rgb(rgb.r, rgb.g, rgb.b); }

// Sets both colours, so that a caller has to say which surface the text lies on: the page uses the
// background colour, the picker the panel colour.
term::Style account_style(theme::Rgb fg, theme::Rgb bg, bool bold = false) {
  term::Style s;
  s.foreground(account_color(fg)).background(account_color(bg));
  if (bold) s.with(term::kBold);
  return s;
}

term::Line account_line(std::string text, term::Style style = {}) {
  return term::Line{term::Span{std::move(text), style}};
}

// A bordered block with a title, in the given border and fill styles.
term::Block account_block(std::string title, const term::Style& border, const term::Style& fill) {
  term::Block block;
  block.title = account_line(std::move(title), border);
  block.style = fill;
  block.border_style = border;
  return block;
}

// The block goes first and the tabs are then drawn within its inner area. The accent style serves
// the border, the title and the selected tab alike.
void draw_header(term::Buffer& buffer, const term::Rect& area, const AccountState& state) {
  const term::Style accent = account_style(theme::accent_color(), theme::background_color(), true);
  account_block("Kelvane Account", accent, account_style(theme::text_color(), theme::background_color()))
      .render(buffer, area);
  term::Tabs tabs;
  tabs.titles = {account_line(std::string(tab_title(AccountTab::Browser))),
                 account_line(std::string(tab_title(AccountTab::ApiKey)))};
  tabs.style = account_style(theme::text_color(), theme::background_color());
  tabs.highlight_style = accent;
  // This index follows the order of the titles above; a tab added or moved there needs the same
  // change here.
  tabs.selected = state.tab == AccountTab::Browser ? 0 : 1;
  tabs.render(buffer, term::Block::inner(area));
}

// Status and error are independent, so both can appear, the status first. Each gets an empty line
// before it, which keeps it apart from the panel's text. Only the foreground is set here; the
// background is left to the panel's paragraph style.
void add_messages(std::vector<term::Line>& lines, const AccountState& state) {
  if (state.status_message) {
    lines.push_back({});
    lines.push_back(
        account_line(*state.status_message, term::Style{}.foreground(account_color(theme::success_color()))));
  }
  if (state.error_message) {
    lines.push_back({});
    lines.push_back(
        account_line(*state.error_message, term::Style{}.foreground(account_color(theme::warning_color()))));
  }
}

// Builds the text only; wrapping is left to draw_panel. Each tab has its own branch, and within
// the browser tab the text follows the current alternative of state.pairing.
std::vector<term::Line> tab_panel_lines(const AccountState& state) {
  std::vector<term::Line> lines;
  if (state.tab == AccountTab::ApiKey) {
    lines.push_back(account_line("Paste an API key from the hosted dashboard and press Enter."));
    lines.push_back({});
    std::string masked;
    const std::size_t n = text::char_count(state.api_key_input);
    if (n == 0) {
      masked = "(empty)";
    } else {
      // The mask is a multi-byte UTF-8 character, so the reserve is in bytes: 40 typed characters
      // with a 3-byte mark need 120. The loop runs over characters, not bytes, so that a non-ASCII
      // character in the input still shows one mark.
      masked.reserve(n * kKeyMask.size());
      for (std::size_t i = 0; i < n; ++i) masked += kKeyMask;
    }
    lines.push_back(account_line("API key: " + masked));
    add_messages(lines, state);
    return lines;
  }
  lines.push_back(
      account_line("Connect Kelvane to the hosted web app and let it write a fresh API key automatically."));
  lines.push_back({});
  if (!state.browser_pairing_available) {
    lines.push_back(account_line(
        "Browser connect is unavailable because this Kelvane session points at a custom API base URL."));
    lines.push_back(account_line("Use the Paste API Key tab instead."));
    return lines;
  }
  if (std::holds_alternative<PairingIdle>(state.pairing)) {
    lines.push_back(account_line("Press Enter to start a new hosted browser pairing flow."));
  } else if (std::holds_alternative<PairingStarting>(state.pairing)) {
    lines.push_back(account_line("Starting hosted browser pairing..."));
  } else {
    // Idle and starting have been ruled out above, so PairingActive is what remains. std::get
    // would throw for a further alternative, which would need its own branch before this one.
    const auto& active = std::get<PairingActive>(state.pairing);
    lines.push_back(account_line("Verification URL: " + active.verification_url));
    lines.push_back(account_line("User code: " + active.user_code));
    lines.push_back(account_line("Expires at: " + active.expires_at));
    lines.push_back({});
    lines.push_back(account_line("The browser window should already be open."));
    lines.push_back(account_line("Press `o` to reopen it, or `Esc` to stop polling in Kelvane."));
  }
  add_messages(lines, state);
  return lines;
}

// Takes the title and lines by value and moves them into the widgets. The border is rendered
// before the paragraph, which is confined to the inner area, so long lines wrap instead of running
// over the frame.
void draw_panel(term::Buffer& buffer, const term::Rect& area, std::string title,
                std::vector<term::Line> lines) {
  const term::Style border = account_style(theme::border_color(), theme::background_color());
  const term::Style fill = account_style(theme::text_color(), theme::background_color());
  account_block(std::move(title), border, fill).render(buffer, area);
  term::Paragraph paragraph;
  paragraph.lines = std::move(lines);
  paragraph.style = fill;
  paragraph.wrap = true;
  paragraph.render(buffer, term::Block::inner(area));
}

// The display name is tried before the model id, and a blank one counts as missing: a name of two
// spaces with the id "m-1" gives "m-1". Trimming serves the test alone; the chosen text is
// returned as stored.
std::string preferred_model_text(const AccountState& state) {
  for (const std::optional<std::string>* candidate :
       {&state.preferred_model_display_name, &state.preferred_model}) {
    if (*candidate && !text::trim(**candidate).empty()) return **candidate;
  }
  return "none yet";
}

// Must agree with what AccountState::handle_key does on Enter for the same tab and availability,
// since this is the hint the user acts on.
std::string action_label(const AccountState& state) {
  if (state.tab == AccountTab::ApiKey) return "Enter save API key";
  return state.browser_pairing_available ? "Enter start pairing" : "Browser pairing unavailable";
}

// The blank marker is seven spaces, as wide as the word "default", so the names line up in one
// column whether or not a row is the default.
std::string account_model_row(const protocol::ModelSummary& model) {
  return std::string("[") + (model.is_default ? "default" : "       ") + "] " +
         std::string(model.effective_display_name()) + " (" + model.id + ")";
}

// Two nested splits centre the popup: the middle row band is 62% of the height and the middle
// column band 72% of the width. On a 100 by 100 area that is 62 rows by 72 columns.
void draw_picker(term::Buffer& buffer, const term::Rect& full, const ModelPickerState& picker) {
  const std::vector<term::Rect> rows = term::split(
      full, term::Direction::Vertical,
      {term::Constraint::percentage(19), term::Constraint::percentage(62), term::Constraint::percentage(19)});
  const std::vector<term::Rect> cols = term::split(
      rows[1], term::Direction::Horizontal,
      {term::Constraint::percentage(14), term::Constraint::percentage(72), term::Constraint::percentage(14)});
  const term::Rect popup = cols[1];
  // The panels were drawn here earlier in the same frame; without clearing, their text could show
  // through cells the popup leaves untouched.
  buffer.clear(popup);

  const term::Style border = account_style(theme::border_color(), account_surface_color());
  const term::Style fill = account_style(theme::text_color(), account_surface_color());
  // Three rows hold the filter's single line between its top and bottom border; the list gets the
  // rest.
  const std::vector<term::Rect> parts =
      term::split(popup, term::Direction::Vertical, {term::Constraint::length(3), term::Constraint::min(6)});

  account_block("Choose A Model (type to filter)", border, fill).render(buffer, parts[0]);
  term::Paragraph filter;
  filter.lines = {account_line(picker.filter)};
  filter.style = fill;
  filter.render(buffer, term::Block::inner(parts[0]));

  const std::vector<const protocol::ModelSummary*> matches = picker.filtered_models();
  term::List list;
  // The notice is an ordinary list item but stands for no model, and Enter does nothing while the
  // match list is empty.
  if (matches.empty()) {
    list.items.push_back(term::ListItem{{account_line("No matching models.")}});
  } else {
    for (const protocol::ModelSummary* model : matches) {
      list.items.push_back(term::ListItem{{account_line(account_model_row(*model))}});
    }
  }
  // The index is clamped to the matches of this frame: with 5 matches, 7 becomes 4. The empty case
  // is tested first because size() - 1 would wrap around on an unsigned zero.
  list.selected = matches.empty() ? 0 : std::min(picker.selected, matches.size() - 1);
  list.style = fill;
  list.highlight_style = account_style(theme::text_color(), account_selection_color(), true);
  list.highlight_symbol = ">> ";
  term::Block list_block = account_block("Available Models", border, fill);
  list_block.footer = account_line("Enter save  Esc cancel", border);
  list_block.render(buffer, parts[1]);
  list.render(buffer, term::Block::inner(parts[1]));
}

}  // namespace

// Order matters only for the picker, which overlaps the other parts and so comes last. The panels
// do not overlap one another, and they are drawn even when the picker is going to cover their
// middle.
void draw(term::Frame& frame, const AccountState& state) {
  term::Buffer& buffer = frame.buffer;
  frame.cursor.reset();
  const term::Rect full = frame.area();
  const std::vector<term::Rect> rows =
      term::split(full, term::Direction::Vertical,
                  {term::Constraint::length(3), term::Constraint::min(16), term::Constraint::length(4)});
  const std::vector<term::Rect> body =
      term::split(rows[1], term::Direction::Horizontal,
                  {term::Constraint::percentage(67), term::Constraint::percentage(33)});

  draw_header(buffer, rows[0], state);
  draw_panel(buffer, body[0], state.tab == AccountTab::ApiKey ? "API Key" : "Browser Pairing",
             tab_panel_lines(state));
  std::vector<term::Line> status = {
      account_line("API base URL: " + state.api_base_url),
      account_line(std::string("Saved key: ") + (state.has_saved_key ? "configured" : "missing")),
      account_line("Preferred model: " + preferred_model_text(state)),
      account_line("Mode: " + (state.busy_label ? *state.busy_label : std::string("ready")))};
  // A key saved here serves this process; the next start reads the
  // variable first.
  if (state.key_variable) {
    status.push_back({});
    status.push_back(
        account_line(*state.key_variable + " is set: it wins over the saved key at the next start."));
  }
  draw_panel(buffer, body[1], "Current Status", std::move(status));
  draw_panel(buffer, rows[2], "Actions",
             {account_line("Left/Right switch tabs  " + action_label(state) + "  Esc exit")});
  if (state.model_picker) draw_picker(buffer, full, *state.model_picker);
}

}  // namespace kelvane::account
