/*
 * Prices a selection of photos against the connected account, remembers the result under a random
 * id, and later queues those photos from that id alone. Pricing runs without the book's lock,
 * which is taken just to store the finished quote. Starting holds the lock from look-up through
 * queueing to removal, so two starts of one quote cannot both succeed. The plan's snapshot and the
 * photo ids carry the quoted state from the first call to the second.
 */
#include "companion/review/quotes.h"

#include <algorithm>
#include <mutex>

#include "companion/catalog/queue.h"
#include "companion/core/errors.h"
#include "companion/protocol/encoding.h"
#include "companion/search/selection.h"

namespace companion {
namespace {

constexpr size_t QUOTE_ID_BYTES = 24;

void require_connected(Cloud& cloud) {
  if (!cloud.connected()) {
    throw CloudError("Connect your account before starting a review.", {.status = 401});
  }
}

// A missing or non-string email gives "" instead of throwing, so quoting and starting can compare
// accounts by plain string equality.
std::string account_email(const Json& account) {
  auto email = account.find("email");
  return email != account.end() && email->is_string() ? email->get<std::string>() : "";
}

// Photos that a review quote resumes on their frozen terms rather than pricing afresh.
bool resumes_on_frozen_terms(const PhotoRow& row) {
  // An operation id alone is not enough: the row's status must also be one that enqueueing
  // accepts.
  const auto& queueable = statuses_before(StatusChange::kEnqueue);
  return row.operation_id &&
         std::find(queueable.begin(), queueable.end(), row.status) != queueable.end();
}

std::vector<PhotoRow> missing_quality_selection(Store& store, const Json& body) {
  // A non-string id is compared as its JSON text, so 7 becomes "7", while null or an absent member
  // becomes "" and is refused below.
  std::string library =
      body.contains("library") && body["library"].is_string()  ? body["library"].get<std::string>()
      : body.contains("library") && !body["library"].is_null() ? body["library"].dump()
                                                               : "";
  bool registered = false;
  for (const auto& entry : store.libraries()) registered |= entry["id"] == library;
  if (library.empty() || !registered) {
    throw ValidationError("Choose one photo folder before reviewing missing quality scores.");
  }
  return missing_quality_photos(store, library);
}

// Rows carrying only the ids `ids`: all that queue_plan and enqueue read of the rows they get.
std::vector<PhotoRow> id_rows(const std::vector<std::string>& ids) {
  std::vector<PhotoRow> rows(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) rows[i].id = ids[i];
  return rows;
}

}  // namespace

QuoteBook::QuoteBook(Store& store, Cloud& cloud, Reviewer& reviewer, Env& env)
    : store_(store), cloud_(cloud), reviewer_(reviewer), env_(env) {}

size_t QuoteBook::size() {
  std::scoped_lock hold(lock_);
  return quotes_.size();
}

OrderedJson QuoteBook::quote(const Json& body) {
  require_connected(cloud_);
  // Fetched once, so the offers, the terms check, the email and the balances in the answer all
  // describe the same account state.
  Json account = cloud_.account();
  auto offered = options(account);

  // Kept as Json so that a wrong type, such as 5 or an explicit null, matches no offer and gets
  // the ValidationError below; just an absent member means "standard".
  Json mode = body.value("processing_mode", Json("standard"));
  auto chosen = std::find_if(offered.begin(), offered.end(), [&](const auto& offer) {
    return mode.is_string() && offer.first == mode.get<std::string>();
  });
  if (chosen == offered.end()) {
    throw ValidationError(
        "That review speed is unavailable on this service. Nothing was switched.");
  }
  Json purpose = body.value("purpose", Json("review"));
  if (purpose != "review" && purpose != "missing_quality") {
    throw ValidationError("Choose a supported review action.");
  }
  bool missing_quality = purpose == "missing_quality";

  QueueQuote quote;
  const std::vector<PhotoRow> selected =
      missing_quality ? missing_quality_selection(store_, body) : select(store_, body);
  quote.accepted = chosen->second;
  quote.plan = queue_plan(store_, selected, quote.accepted, missing_quality);
  if (!missing_quality) {
    for (const PhotoRow& row : selected) {
      if (resumes_on_frozen_terms(row)) require_available(account, saved_terms(row), true);
    }
  }
  quote.ids.reserve(selected.size());
  for (const PhotoRow& row : selected) quote.ids.push_back(row.id);
  quote.missing_quality = missing_quality;
  quote.account_email = account_email(account);
  quote.service = cloud_.service();
  quote.expires = env_.steady_now() + QUOTE_LIFETIME;

  std::string id = random_token(QUOTE_ID_BYTES);
  OrderedJson answer = OrderedJson::object();
  answer["quote_id"] = id;
  // Copied before the members below, which therefore win over a plan member of the same name.
  for (const auto& [member, value] : quote.plan.items()) answer[member] = value;
  answer["processing_mode"] = quote.accepted.processing_mode;
  answer["credit_quote_units"] = quote.accepted.credit_quote_units;
  answer["pricing_version"] = quote.accepted.pricing_version;
  answer["credit_unit_scale"] = CREDIT_UNIT_SCALE;
  OrderedJson modes = OrderedJson::object();
  for (const auto& [name, terms] : offered) modes[name] = OrderedJson(to_json(terms));
  answer["available_modes"] = std::move(modes);
  answer["expires_in"] = QUOTE_LIFETIME.count();
  // An unknown unit balance is answered as null, whereas missing credits below become 0.
  answer["balance_credit_units"] = account.contains("balance_credit_units")
                                       ? OrderedJson(account["balance_credit_units"])
                                       : OrderedJson();
  answer["balance_credits"] =
      account.contains("credits") ? OrderedJson(account["credits"]) : OrderedJson(0);

  std::scoped_lock hold(lock_);
  auto now = env_.steady_now();
  std::erase_if(quotes_, [&](const auto& entry) { return entry.second.expires <= now; });
  // The map is ordered by random id, so age comes from the sequence: with 16 live quotes numbered
  // 5 to 20, number 5 is dropped and the new one becomes 21.
  while (quotes_.size() >= MAX_QUOTES) {
    quotes_.erase(std::min_element(
        quotes_.begin(), quotes_.end(),
        [](const auto& a, const auto& b) { return a.second.sequence < b.second.sequence; }));
  }
  quote.sequence = ++remembered_;
  quotes_.emplace(id, std::move(quote));
  return answer;
}

OrderedJson QuoteBook::start(const Json& body, bool missing_quality) {
  require_connected(cloud_);
  int64_t queued = 0;
  OrderedJson answer = OrderedJson::object();
  {
    // The account fetch and the queueing run under this lock too, so a second start of the same id
    // waits and then finds no quote.
    std::scoped_lock hold(lock_);
    auto found = body.contains("quote_id") && body["quote_id"].is_string()
                     ? quotes_.find(body["quote_id"].get<std::string>())
                     : quotes_.end();
    if (found == quotes_.end() || found->second.expires <= env_.steady_now()) {
      throw ValidationError(
          "Check the review speed and credit total before starting. This quote is missing or "
          "expired.");
    }
    const QueueQuote& quote = found->second;
    if (quote.missing_quality != missing_quality) {
      throw ValidationError("This quote belongs to a different review action.");
    }
    // The id was found above, so a size of 1 proves it is the sole member; any extra choice is
    // refused, not ignored.
    if (body.size() != 1)
      throw ValidationError("Start this review using its exact displayed quote.");
    Json account = cloud_.account();
    if (account_email(account) != quote.account_email || cloud_.service() != quote.service) {
      throw ValidationError("The connected account changed. Check the review choices again.");
    }
    require_available(account, quote.accepted);
    // The loop finishes before anything is queued, so one photo with unavailable saved terms stops
    // the whole start and leaves the quote in place.
    for (const std::string& id : quote.ids) {
      PhotoRow row = store_.photo(id);
      if (!missing_quality && row.operation_id) {
        require_available(account, saved_terms(row), true);
      }
    }
    queued = enqueue(store_, id_rows(quote.ids), quote.accepted,
                     quote.plan["snapshot"].get<std::string>(), missing_quality);
    answer["queued"] = queued;
    answer["processing_mode"] = quote.accepted.processing_mode;
    answer["credit_units"] = quote.plan["credit_units"];
    answer["credit_unit_scale"] = CREDIT_UNIT_SCALE;
    // Erasing ends the life of what `quote` refers to, so the answer's members are copied first;
    // coming after enqueue, it also leaves the quote usable when queueing throws.
    quotes_.erase(found);
  }
  // Runs after the lock is released; if it throws, the quote is already gone and cannot be started
  // again.
  if (queued > 0) reviewer_.resume();
  answer["message"] =
      std::to_string(queued) + (queued == 1 ? " photo" : " photos") + " added to the review queue.";
  return answer;
}

}  // namespace companion
