// What the loopback server hands the requests it has admitted to. The server owns the guard and
// the wire format; everything an API path means is the handler's.
#ifndef COMPANION_HTTP_REQUEST_HANDLER_H_
#define COMPANION_HTTP_REQUEST_HANDLER_H_

#include <string>

#include "companion/http/api_exchange.h"

namespace companion {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  // The session token every "/api/" request and every POST must carry; constant for the
  // handler's lifetime.
  virtual const std::string& session_token() const = 0;

  // Answers an admitted GET or POST under "/api/" for `path` (as sent, not decoded). Throws
  // the system's error kinds, which the server's error mapping answers. Called concurrently
  // from many connection threads.
  virtual Reply get(const std::string& path, const Query& query) = 0;
  virtual Reply post(const std::string& path, const Json& body) = 0;
};

}  // namespace companion

#endif  // COMPANION_HTTP_REQUEST_HANDLER_H_
