#pragma once
// Internal to src/http: one request in flight, whichever transport carries
// it, and the pieces both transports share.

#include <optional>
#include <stop_token>
#include <string>

#include "http/http_client.hpp"

namespace kelvane::http::detail {

class Transfer {
 public:
  virtual ~Transfer() = default;
  // Sends the request and follows same-origin redirects until a final head
  // has arrived, all within `head_wait`.
  virtual void open(WaitLimit head_wait, const std::stop_token& stop) = 0;
  virtual std::optional<std::string> next_piece(WaitLimit wait, const std::stop_token& stop) = 0;
  virtual int status() const = 0;
  virtual const Headers& headers() const = 0;
  virtual const std::string& url() const = 0;
  virtual bool finished() const = 0;
};

Clock::time_point deadline_after(Clock::time_point now, Clock::duration wait);
Error cancelled_error();
Error timeout_error(WaitPhase phase, Clock::duration limit);

// Whether a redirect answer is one the client follows (given a Location).
bool is_redirect_status(int status);
// The method a followed redirect continues with: 303 always, and 301/302
// after a POST, continue as GET without a body, as browsers do; 307 and 308
// repeat the request as it was.
bool redirect_turns_into_get(int status, const std::string& method);

}  // namespace kelvane::http::detail
