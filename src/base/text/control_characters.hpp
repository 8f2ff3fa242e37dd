#pragma once
// Text from outside the program (stored memory, skills, names the user or a
// service gave) shown on a terminal: its control characters would be read
// by the terminal as commands (ESC ] 52 writes the clipboard, ESC [ 2 J
// clears the screen), so they are shown as U+FFFD instead. The command
// output on a terminal and the full-screen interface both use this, so
// the two show such text alike.

#include <string>
#include <string_view>

namespace kelvane::text {

/// The replacement shown in place of a control character: U+FFFD, one
/// column wide, the same character that stands for invalid UTF-8.
inline constexpr std::string_view kControlReplacement = "\xEF\xBF\xBD";

/// `s` for display on a terminal: every C0 control (U+0000 to U+001F) other
/// than tab and line feed, DEL (U+007F) and every C1 control (U+0080 to
/// U+009F) becomes U+FFFD, and so does each maximal invalid UTF-8 sequence
/// (a stray byte 0x9B is CSI to an 8-bit terminal). Everything else is
/// copied unchanged.
std::string replace_control_characters(std::string_view s);

}  // namespace kelvane::text
