#pragma once
// Opening a page of the hosted service in the user's web browser, through
// the desktop's default-application service (`xdg-open`, found on PATH). The
// address comes from the service, so only an absolute http or https URL
// without control characters is opened, and never one that begins with "-"
// (it would read as an option); the program is started directly, never
// through a shell, with no terminal input or output (a text-mode browser
// must not take over the screen) in a session of its own.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace kelvane::account {

/// Why `url` may not be opened; none when it may.
std::optional<std::string> refuse_browser_url(std::string_view url);

/// Opens `url`. None on success; otherwise the failure's text: the refusal,
/// "failed to launch xdg-open: {reason}", or "xdg-open exited with status
/// {n}". An opener still running after `wait` counts as a success and is
/// reaped in the background, so the screen never hangs on it.
std::optional<std::string> open_in_browser(const std::string& url,
                                           std::chrono::milliseconds wait = std::chrono::seconds(3),
                                           std::stop_token stop = {});

}  // namespace kelvane::account
