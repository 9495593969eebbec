// The local API as the loopback server sees it: the session token and the route table over one
// application object.
#ifndef COMPANION_API_LOCAL_API_H_
#define COMPANION_API_LOCAL_API_H_

#include <memory>
#include <string>

#include "companion/api/routes.h"
#include "companion/app/app.h"
#include "companion/http/request_handler.h"

namespace companion {

class LocalApi final : public RequestHandler {
 public:
  // The API of `app`, which it keeps alive as long as any connection holds the API.
  explicit LocalApi(std::shared_ptr<App> app);

  const std::string& session_token() const override { return app_->token; }

  // Runs the route for `path`. Throws NotFoundError "That local endpoint does not exist." for
  // an unknown path, and whatever the route throws. Thread-safe.
  Reply get(const std::string& path, const Query& query) override;
  Reply post(const std::string& path, const Json& body) override;

 private:
  const std::shared_ptr<App> app_;
  const RouteTable routes_;
};

}  // namespace companion

#endif  // COMPANION_API_LOCAL_API_H_
