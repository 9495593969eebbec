#include "companion/review/reviewer.h"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <typeinfo>

#include "companion/catalog/queue.h"
#include "companion/core/parsing.h"
#include "companion/protocol/processing.h"
#include "companion/review/review_process.h"
#include "vantrel/text.h"

namespace companion {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto GATE_POLL = std::chrono::milliseconds(400);
constexpr auto EMPTY_QUEUE_POLL = std::chrono::milliseconds(150);
constexpr auto WAIT_STEP = std::chrono::duration<double>(0.1);
constexpr auto CLOSE_DEADLINE = std::chrono::seconds(2);
constexpr int ISOLATED_FAILURE_LIMIT = 3;

// The name of an exception's class without its namespace ("CloudError").
std::string kind_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// The failure's text cut for keeping, or its kind when it has none.
std::string message_of(const std::exception* failure) {
  if (!failure) return "Error";
  std::string text = vantrel::first_code_points(failure->what(), REVIEW_MESSAGE_LIMIT);
  return text.empty() ? kind_name(typeid(*failure)) : text;
}

// The service says this photo's operation must start over and the rest of the queue may go on.
bool isolated(const CloudError& error) {
  return error.status == 502 && error.code == "new_operation_required" &&
         error.new_operation_required && !error.retryable && error.continue_queue;
}

// The photo's frozen price is no longer offered: refused by the check against the account before
// anything was sent, or by the local review service, which names the refusal "pricing_changed".
bool refused_for_prices(const std::exception* failure) {
  if (dynamic_cast<const PricingUnavailable*>(failure)) return true;
  const auto* cloud_error = dynamic_cast<const CloudError*>(failure);
  return cloud_error && cloud_error->code == "pricing_changed";
}

// The service has not answered any stage of the photo's operation, so nothing was paid for it.
bool unanswered(const PhotoRow& row) {
  return row.stage == "first" && (!row.stage_responses.is_object() || row.stage_responses.empty());
}

constexpr char SET_ASIDE_PHOTO[] =
    "The service's review prices changed before this photo was sent. Get a new quote to review "
    "it at the current prices.";

}  // namespace

OrderedJson current_item(const PhotoRow& row, const std::string& stage) {
  PricingTerms frozen = saved_terms(row);
  OrderedJson item = OrderedJson::object();
  item["id"] = row.id;
  item["name"] = row.relative_path;
  item["stage"] = stage;
  item["processing_mode"] = frozen.processing_mode;
  item["credit_quote_units"] = frozen.credit_quote_units;
  item["pricing_version"] = frozen.pricing_version;
  return item;
}

int pool_setting(std::optional<int> given, const PoolSetting& setting, Env& env) {
  int64_t value = setting.fallback;
  if (given) {
    value = *given;
  } else if (auto text = env.variable(setting.variable)) {
    // A decimal integer too long for 64 bits saturates, and so is still outside the bounds.
    value = parse_integer(*text).value_or(setting.fallback);
  }
  return static_cast<int>(std::clamp<int64_t>(value, setting.low, setting.high));
}

void Flag::set() {
  {
    std::scoped_lock hold(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

void Flag::clear() {
  std::scoped_lock hold(mutex_);
  set_ = false;
}

bool Flag::is_set() const {
  std::scoped_lock hold(mutex_);
  return set_;
}

bool Flag::wait_for(std::chrono::duration<double> timeout) const {
  std::unique_lock hold(mutex_);
  return changed_.wait_for(hold, timeout, [this] { return set_; });
}

ReviewPool::ReviewPool(Store& store, Cloud& cloud, int workers, int prep_workers, PhotoWork work)
    : store(store),
      cloud(cloud),
      worker_count(workers),
      prep_worker_count(prep_workers),
      work_(std::move(work)),
      slots_(prep_workers) {}

void ReviewPool::set_current(std::optional<int> worker, const OrderedJson& item) {
  std::scoped_lock hold(mutex_);
  if (!worker) {
    current_ = item;
    return;
  }
  idle_.erase(*worker);
  if (item.is_null()) {
    active_.erase(*worker);
  } else {
    active_[*worker] = item;
  }
  current_ = active_.empty() ? OrderedJson() : active_.begin()->second;
}

bool ReviewPool::can_continue() const { return enabled_.is_set() && !stopping_.is_set(); }

bool ReviewPool::wait_for_retry(double delay) {
  auto deadline = Clock::now() + std::chrono::duration<double>(std::max(delay, 0.0));
  while (can_continue()) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    stopping_.wait_for(std::min<std::chrono::duration<double>>(left, WAIT_STEP));
  }
  return false;
}

void ReviewPool::mark_idle(int worker, uint64_t generation) {
  std::scoped_lock hold(mutex_);
  if (generation != generation_) return;  // a resume came since this worker looked
  idle_.insert(worker);
  if (static_cast<int>(idle_.size()) == worker_count && active_.empty()) enabled_.clear();
}

void ReviewPool::thread_ended(int worker) {
  {
    std::scoped_lock hold(mutex_);
    ended_.insert(worker);
  }
  ended_changed_.notify_all();
}

void ReviewPool::work_loop(int worker) {
  while (!stopping_.is_set()) {
    if (!enabled_.wait_for(GATE_POLL)) continue;
    if (stopping_.is_set()) break;
    uint64_t generation;
    std::shared_ptr<const void> owner;
    {
      std::scoped_lock hold(mutex_);
      generation = generation_;
      owner = owner_.lock();
      if (has_owner_ && !owner) break;  // the owner is going away
    }
    std::optional<PhotoRow> row;
    try {
      row = claim_next(store);
    } catch (const std::exception& failure) {
      // The catalog itself failed: stop the queue and tell the user rather than spin.
      std::scoped_lock hold(mutex_);
      last_error_ = message_of(&failure);
      enabled_.clear();
      continue;
    }
    if (!row) {
      mark_idle(worker, generation);
      stopping_.wait_for(EMPTY_QUEUE_POLL);
      continue;
    }
    review_claimed(*row, worker);
  }
  thread_ended(worker);
}

void ReviewPool::review_claimed(const PhotoRow& row, int worker) {
  try {
    set_current(worker, current_item(row, row.stage));
    work_(*this, row, worker);
    std::scoped_lock hold(mutex_);
    isolated_failures_ = 0;
  } catch (const std::exception& failure) {
    record_failure(row, &failure);
  } catch (...) {
    record_failure(row, nullptr);
  }
  set_current(worker, nullptr);
}

void ReviewPool::set_aside_for_new_prices(const PhotoRow& refused) {
  std::vector<std::string> ids = {refused.id};
  try {
    const Json account = cloud.account();
    for (const PhotoRow& row : store.photos("", status_name(PhotoStatus::kQueued))) {
      if (row.pricing_version == 0 || !unanswered(row)) continue;
      try {
        require_available(account, saved_terms(row), true);
      } catch (const PricingUnavailable&) {
        ids.push_back(row.id);
      } catch (const ValidationError&) {
        // Terms that were never valid are the worker's to report when it gets there.
      }
    }
  } catch (const std::exception&) {
    // Without the current prices only the refused photo is known to need a new quote.
  }
  const std::vector<std::string> set_aside = set_aside_unanswered(store, ids, SET_ASIDE_PHOTO);
  const size_t count = set_aside.size();
  std::string message =
      "The service's review prices changed. " + std::to_string(count) +
      (count == 1 ? " photo that was not sent yet was" : " photos that were not sent yet were") +
      " set aside: get a new quote to review " + (count == 1 ? "it" : "them") +
      " at the current prices.";
  {
    std::scoped_lock hold(mutex_);
    last_error_ = message;
  }
  enabled_.clear();
  store.event("review_prices_changed", {{"photo_ids", set_aside}});
}

void ReviewPool::record_failure(const PhotoRow& row, const std::exception* failure) {
  if (refused_for_prices(failure) && unanswered(row)) {
    // Nothing was paid for such photos: they wait for a quote at the new prices instead of
    // failing, and the queue stops so the user sees why.
    try {
      set_aside_for_new_prices(row);
      return;
    } catch (const std::exception&) {
      // Not set aside: recorded below like any other failure.
    }
  }
  std::string message = message_of(failure);
  const auto* cloud_error = dynamic_cast<const CloudError*>(failure);
  bool alone = cloud_error && isolated(*cloud_error);
  if (alone) {
    std::scoped_lock hold(mutex_);
    if (++isolated_failures_ >= ISOLATED_FAILURE_LIMIT) alone = false;
  }
  // The message is in place before the gate closes, so whoever sees the queue stop sees why.
  if (!alone) {
    std::scoped_lock hold(mutex_);
    last_error_ = message;
  }
  if (cloud_error && !alone) enabled_.clear();
  try {
    if (cloud_error && cloud_error->retryable) {
      release_claim(store, row.id, {.error = message});
      store.event("review_retry_paused",
                  {{"photo_id", row.id}, {"error", message}, {"code", cloud_error->code}});
    } else {
      bool expired = cloud_error && cloud_error->new_operation_required;
      // The expired operation is cleared in the same catalog write as the error, so a crash
      // in between cannot leave a dead operation to be quoted and sent again.
      Json changes = {{"status", status_name(PhotoStatus::kError)}, {"error", message}};
      Json expired_event;
      if (expired) {
        PhotoRow before = store.photo(row.id);
        Json stage_results = Json::object();
        if (before.stage_responses.is_object()) {
          for (const auto& [stage, reply] : before.stage_responses.items()) {
            stage_results[stage] =
                reply.is_object() && reply.contains("result") ? reply["result"] : Json();
          }
        }
        expired_event = {
            {"photo_id", row.id},
            {"operation_id", before.operation_id ? Json(*before.operation_id) : Json()},
            {"first_result", before.first_result},
            {"stage_results", stage_results}};
        changes.update({{"operation_id", nullptr},
                        {"stage", "first"},
                        {"continuation", nullptr},
                        {"stage_responses", Json::object()}});
      }
      // A photo somebody else moved out of review (a rescan) keeps its new state.
      if (store.update(row.id, changes, PhotoStatus::kWorking)) {
        store.event("review_error", {{"photo_id", row.id}, {"error", message}});
        if (expired) store.event("review_attempt_expired", expired_event);
      }
    }
  } catch (const std::exception& recording) {
    // The photo's failure could not be written down: stop the queue so it is not retried
    // blindly; the photo stays `working` and returns to the queue at the next start.
    {
      std::scoped_lock hold(mutex_);
      last_error_ = message_of(&recording);
    }
    enabled_.clear();
  }
}

Reviewer::Reviewer(Store& store, Cloud& cloud, ReviewerOptions options)
    : pool_(std::make_shared<ReviewPool>(
          store, cloud, pool_setting(options.workers, REVIEW_WORKERS_SETTING, *options.env),
          pool_setting(options.prep_workers, PREP_WORKERS_SETTING, *options.env),
          options.work ? std::move(options.work) : PhotoWork(process))) {
  threads_.reserve(pool_->worker_count);
  for (int worker = 0; worker < pool_->worker_count; ++worker) {
    threads_.emplace_back([pool = pool_, worker] {
      std::string name = "ombriel-local-review-" + std::to_string(worker + 1);
      // Linux keeps at most 15 characters of a thread name; the end tells workers apart.
      if (name.size() > 15) name = name.substr(name.size() - 15);
      pthread_setname_np(pthread_self(), name.c_str());
      pool->work_loop(worker);
    });
  }
}

Reviewer::~Reviewer() { close(); }

void Reviewer::keep_alive(const std::shared_ptr<const void>& owner) {
  std::scoped_lock hold(pool_->mutex_);
  pool_->owner_ = owner;
  pool_->has_owner_ = true;
}

void Reviewer::resume() {
  ReviewPool& pool = *pool_;
  if (!pool.cloud.connected()) {
    throw CloudError("Connect your account before starting a review.", {.status = 401});
  }
  std::vector<PhotoRow> priced;
  for (PhotoRow& row : pool.store.photos("", status_name(PhotoStatus::kQueued))) {
    if (row.pricing_version != 0) priced.push_back(std::move(row));
  }
  if (!priced.empty()) {
    Json account = pool.cloud.account();
    for (const PhotoRow& row : priced) require_available(account, saved_terms(row), true);
  }
  {
    std::scoped_lock hold(pool.mutex_);
    pool.last_error_.clear();
    pool.isolated_failures_ = 0;
    ++pool.generation_;
    pool.idle_.clear();
  }
  pool.cancel_requested_.clear();
  pool.enabled_.set();
}

void Reviewer::pause() { pool_->enabled_.clear(); }

void Reviewer::cancel() {
  pool_->cancel_requested_.set();
  pool_->enabled_.clear();
}

bool Reviewer::close() {
  std::scoped_lock closing(close_mutex_);
  // Closed before: a worker left behind then is still not waited for.
  if (std::none_of(threads_.begin(), threads_.end(),
                   [](const std::thread& thread) { return thread.joinable(); })) {
    return !left_behind_;
  }
  ReviewPool& pool = *pool_;
  auto deadline = Clock::now() + CLOSE_DEADLINE;
  pool.stopping_.set();
  pool.enabled_.set();  // wakes every worker waiting on the gate, which then sees `stopping`
  std::set<int> ended;
  {
    std::unique_lock hold(pool.mutex_);
    pool.ended_changed_.wait_until(
        hold, deadline, [&] { return static_cast<int>(pool.ended_.size()) == pool.worker_count; });
    ended = pool.ended_;
  }
  for (size_t worker = 0; worker < threads_.size(); ++worker) {
    std::thread& thread = threads_[worker];
    if (!thread.joinable()) continue;
    if (ended.count(static_cast<int>(worker))) {
      thread.join();
    } else {
      thread.detach();  // still inside a service call; it holds the pool state itself
      left_behind_ = true;
    }
  }
  return !left_behind_;
}

OrderedJson Reviewer::state() const {
  const ReviewPool& pool = *pool_;
  bool running = pool.can_continue();
  std::scoped_lock hold(pool.mutex_);
  OrderedJson active = OrderedJson::array();
  for (const auto& [worker, item] : pool.active_) active.push_back(item);
  OrderedJson state = OrderedJson::object();
  state["running"] = running;
  state["current"] = pool.current_;
  state["active"] = std::move(active);
  state["workers"] = pool.worker_count;
  state["prep_workers"] = pool.prep_worker_count;
  state["error"] = pool.last_error_;
  return state;
}

OrderedJson Reviewer::current() const {
  std::scoped_lock hold(pool_->mutex_);
  return pool_->current_;
}

}  // namespace companion
