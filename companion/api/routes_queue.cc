// The review queue's routes: quotes, quoted starts, and resuming, pausing and cancelling the
// review workers.
#include "companion/app/app.h"
#include "companion/catalog/queue.h"
#include "companion/api/routes.h"

namespace companion {

void add_queue_routes(RouteTable& table) {
  // No lock is taken around quoting or starting, because the quote book takes its own lock inside
  // its operations.
  table.add("POST", "/api/queue/quote",
            [](App& app, const Request& request) { return app.quotes.quote(request.body); });
  table.add("POST", "/api/queue",
            [](App& app, const Request& request) { return app.quotes.start(request.body); });
  // Shares `start` with the plain queue route and differs only in the second argument, so a change
  // to `start` reaches both routes.
  table.add("POST", "/api/perfect-shots/review-missing", [](App& app, const Request& request) {
    return app.quotes.start(request.body, true);
  });
  table.add("POST", "/api/resume", [](App& app, const Request&) -> Reply {
    app.reviewer->resume();
    // This is a fixed answer, not a reading of the workers; their actual state comes from
    // `reviewer->state()`.
    return OrderedJson{{"running", true}};
  });
  table.add("POST", "/api/pause", [](App& app, const Request&) -> Reply {
    app.reviewer->pause();
    return OrderedJson{{"running", false},
                       {"message", "The current step will finish, then the queue will pause."}};
  });
  table.add("POST", "/api/cancel", [](App& app, const Request&) -> Reply {
    // The workers are told first, and only then does `cancel_pending` touch the catalog, whose
    // result becomes `paused`.
    app.reviewer->cancel();
    return OrderedJson{{"paused", cancel_pending(app.store)},
                       {"message",
                        "Pending photos were removed from the queue. Saved results stay in your "
                        "library."}};
  });
}

}  // namespace companion
