/*
 * Hands a web address to the desktop's opener and turns each outcome into either nothing or a
 * message for the user. open_in_browser first asks refuse_browser_url, so a refused address never
 * reaches a process. It then waits a bounded time for the opener and reads its exit code or
 * signal.
 */
#include "account/browser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "config/secret_variables.hpp"
#include "error/error.hpp"
#include "process/process.hpp"
#include "text/unicode.hpp"

namespace kelvane::account {
namespace {

constexpr const char* kBrowserOpener = "xdg-open";

bool account_url_has_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> refuse_browser_url(std::string_view url) {
  const bool web = (account_url_has_prefix(url, "https://") && url.size() > 8) ||
                   (account_url_has_prefix(url, "http://") && url.size() > 7);
  const bool controls = std::any_of(url.begin(), url.end(), [](char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as controls
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f || b == ' ';
  });
  if (!web || url.starts_with('-') || controls || !text::is_valid_utf8(url)) {
    return std::string("refusing to open non-http(s) URL");
  }
  return std::nullopt;
}

std::optional<std::string> open_in_browser(const std::string& url, std::chrono::milliseconds wait,
                                           std::stop_token stop) {
  if (auto refusal = refuse_browser_url(url)) return refusal;
  const process::Command command{
      .program = kBrowserOpener, .args = {url}, .env_remove = config::secret_variable_names()};
  std::optional<process::Result> ended;
  try {
    ended = process::launch(command, wait, std::move(stop));
  } catch (const Error& e) {
    const auto* spawn = e.find<process::SpawnError>();
    // Only a failure to start becomes text; other errors travel on to the caller.
    if (spawn == nullptr) throw;
    return fmt::format("failed to launch xdg-open: {}", std::strerror(spawn->errnum));
  }
  // An empty exit_code does not equal 0, so death by signal falls through to the last return.
  if (!ended || ended->exit_code == 0) return std::nullopt;
  if (ended->exit_code) return fmt::format("xdg-open exited with status {}", *ended->exit_code);
  return fmt::format("xdg-open ended by signal {}", ended->signal.value_or(0));
}

}  // namespace kelvane::account
