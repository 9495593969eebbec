// The review workers: a fixed pool of threads that drains the review queue in the background.
// Each worker claims one queued photo at a time (queue.h), runs the per-photo review on it and
// turns every failure into a durable photo state and an event. Preparation (decoding, hashing,
// encoding) is bounded separately from the number of workers by preparation slots, so several
// photos can wait on the service while only a few decode at once. The queue runs only while
// its run gate is open: `resume` opens it, `pause` and `cancel` close it, and the pool closes it
// itself when the queue has drained or the service failed.
#ifndef COMPANION_REVIEW_REVIEWER_H_
#define COMPANION_REVIEW_REVIEWER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "companion/account/cloud.h"
#include "companion/catalog/photo_row.h"
#include "companion/catalog/store.h"
#include "companion/core/env.h"
#include "companion/core/errors.h"

namespace companion {

inline constexpr int DEFAULT_REVIEW_WORKERS = 2;
inline constexpr int MAX_REVIEW_WORKERS = 32;
inline constexpr int DEFAULT_PREP_WORKERS = 2;
inline constexpr int MAX_PREP_WORKERS = 4;
// The longest failure message a photo or the queue keeps, in code points.
inline constexpr size_t REVIEW_MESSAGE_LIMIT = 900;

// A pool size and where it is read from.
struct PoolSetting {
  const char* variable;  // the environment variable that may set it
  int fallback;
  int low;
  int high;
};
inline constexpr PoolSetting REVIEW_WORKERS_SETTING = {
    "OMBRIEL_DESKTOP_REVIEW_WORKERS", DEFAULT_REVIEW_WORKERS, 1, MAX_REVIEW_WORKERS};
inline constexpr PoolSetting PREP_WORKERS_SETTING = {"OMBRIEL_DESKTOP_PREP_WORKERS",
                                                     DEFAULT_PREP_WORKERS, 1, MAX_PREP_WORKERS};

// `given` when present, else the variable of `setting` in `env` when it holds a decimal integer
// (surrounding blanks allowed), else the fallback; clamped to low..high.
int pool_setting(std::optional<int> given, const PoolSetting& setting, Env& env);

// A thread-safe event flag that any thread may set, clear or wait on.
class Flag {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until the flag is set or `timeout` passes; returns whether it is set.
  bool wait_for(std::chrono::duration<double> timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

class ReviewPool;

// A worker's current item for `row` at review stage `stage`: {id, name, stage,
// processing_mode, credit_quote_units, pricing_version}, the terms being the row's frozen ones.
// Throws the ValidationErrors of saved_terms.
OrderedJson current_item(const PhotoRow& row, const std::string& stage);

// The review of one claimed photo: returns when the photo is complete or was released after a
// pause or cancel; throws for every other outcome, which the pool records on the photo.
// `worker` is the worker's number. The real one is `process` (review_process.h); tests inject
// their own.
using PhotoWork = std::function<void(ReviewPool& pool, const PhotoRow& row, int worker)>;

// The state the worker threads share. Every worker thread holds it through a shared pointer,
// so a worker that `close` leaves behind never touches freed pool state. Thread-safe.
class ReviewPool {
 public:
  ReviewPool(Store& store, Cloud& cloud, int workers, int prep_workers, PhotoWork work);

  Store& store;
  Cloud& cloud;
  const int worker_count;
  const int prep_worker_count;

  // Makes `item` (a current item, or null) the current item of `worker`, or, without a worker
  // number, only the pool's `current`.
  void set_current(std::optional<int> worker, const OrderedJson& item);
  // Whether the run gate is open and the pool is not stopping.
  bool can_continue() const;
  // Whether `cancel` was called since the last `resume`.
  bool cancel_requested() const { return cancel_requested_.is_set(); }
  // The wait between two service attempts: waits up to `delay` seconds in steps of at most 0.1
  // seconds; answers true when the whole delay passed and the review may go on, false as soon
  // as it may not (a delay of 0 answers at once).
  bool wait_for_retry(double delay);

  // Runs `prepare` while holding a preparation slot, taken only while the review may go on
  // (tries of at most 0.1 seconds); the slot is given back however `prepare` ends. Throws
  // ReviewInterrupted when the review may no longer go on before or just after the slot is
  // taken, and whatever `prepare` throws.
  template <typename Prepare>
  auto preparing(Prepare&& prepare) {
    while (can_continue()) {
      if (!slots_.try_acquire_for(std::chrono::milliseconds(100))) continue;
      Slot held(*this);
      if (!can_continue()) throw ReviewInterrupted();
      return prepare();
    }
    throw ReviewInterrupted();
  }

  // Runs `check` while holding a preparation slot, waiting as long as it takes whatever the
  // run gate says (the source check after a service reply must always happen).
  template <typename Check>
  auto holding_slot(Check&& check) {
    slots_.acquire();
    Slot held(*this);
    return check();
  }

  // Whether a worker holds a preparation slot now (decoding, cutting or checking evidence).
  bool preparing_evidence() const { return slots_held_.load() > 0; }

 private:
  friend class Reviewer;

  // A taken preparation slot, given back when destroyed.
  class Slot {
   public:
    explicit Slot(ReviewPool& pool) : pool_(pool) { ++pool_.slots_held_; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      --pool_.slots_held_;
      pool_.slots_.release();
    }

   private:
    ReviewPool& pool_;
  };

  void work_loop(int worker);
  void review_claimed(const PhotoRow& row, int worker);
  void record_failure(const PhotoRow& row, const std::exception* failure);
  // The service no longer offers the price `refused` was queued at and has answered none of its
  // stages: sets it aside, with every other queued photo in the same case, for a new quote
  // (set_aside_unanswered), and stops the queue with a message saying so.
  void set_aside_for_new_prices(const PhotoRow& refused);
  void mark_idle(int worker, uint64_t generation);
  void thread_ended(int worker);

  const PhotoWork work_;
  std::counting_semaphore<MAX_PREP_WORKERS> slots_;
  std::atomic<int> slots_held_{0};
  Flag enabled_;
  Flag stopping_;
  Flag cancel_requested_;

  // State lock: never held while calling the catalog or the service.
  mutable std::mutex mutex_;
  std::condition_variable ended_changed_;
  std::map<int, OrderedJson> active_;  // worker number -> current item
  std::set<int> idle_;
  std::set<int> ended_;
  OrderedJson current_;
  std::string last_error_;
  int isolated_failures_ = 0;
  // Increases at every resume, so a worker that found the queue empty before a resume does
  // not close the gate that resume just opened.
  uint64_t generation_ = 0;
  // The owner of `store` and `cloud`, held by a worker for as long as it works on a photo.
  std::weak_ptr<const void> owner_;
  bool has_owner_ = false;
};

// How a Reviewer is built; every member has the program's default.
struct ReviewerOptions {
  std::optional<int> workers;       // else from the environment
  std::optional<int> prep_workers;  // else from the environment
  PhotoWork work;                   // else the real per-photo review
  Env* env = &Env::system();        // where the settings are read; must outlive the Reviewer
};

// Owns the pool and its worker threads.
class Reviewer {
 public:
  // Reads the settings (`workers`, else "OMBRIEL_DESKTOP_REVIEW_WORKERS", default 2, 1..32;
  // `prep_workers`, else "OMBRIEL_DESKTOP_PREP_WORKERS", default 2, 1..4) and starts the worker
  // threads at once, behind a closed run gate. `store` and `cloud` are not owned; see
  // keep_alive.
  Reviewer(Store& store, Cloud& cloud, ReviewerOptions options = {});
  Reviewer(const Reviewer&) = delete;
  Reviewer& operator=(const Reviewer&) = delete;
  ~Reviewer();  // close()

  // Ties the lifetime of `store` and `cloud` to `owner`: a worker holds `owner` while it works
  // on a photo, so a worker that close() left behind inside a service call keeps them alive.
  // Call once, before resume.
  void keep_alive(const std::shared_ptr<const void>& owner);

  // Opens the run gate after checking the account: throws CloudError "Connect your account
  // before starting a review." (401) without a device token, the service's CloudError when
  // the account cannot be fetched, and the ValidationError of the first queued photo whose
  // frozen terms the service no longer honours; then nothing changes. Clears the last error,
  // the isolated failure count and a cancel.
  void resume();
  // Closes the run gate. A service call in flight finishes; waits notice within 0.4 seconds.
  void pause();
  // Records a cancel (interrupted photos go back `paused`) and closes the run gate. The
  // catalog's queued photos are paused by the caller (cancel_pending).
  void cancel();
  // Stops the pool, waiting at most 2 seconds in total for the workers. Returns false when a
  // worker was left behind (still inside a service call); its photo stays `working` until the
  // catalog is next opened. Safe to call more than once.
  bool close();

  // {running, current, active, workers, prep_workers, error}.
  OrderedJson state() const;
  // The current item of the lowest-numbered busy worker, or null.
  OrderedJson current() const;

  // Whether the review is preparing evidence at this moment (ReviewPool::preparing_evidence), so
  // that background work can give way to it. Thread-safe.
  bool preparing_evidence() const { return pool_->preparing_evidence(); }

  int worker_count() const { return pool_->worker_count; }
  int prep_worker_count() const { return pool_->prep_worker_count; }

 private:
  std::shared_ptr<ReviewPool> pool_;
  std::vector<std::thread> threads_;
  std::mutex close_mutex_;
  bool left_behind_ = false;  // under close_mutex_
};

}  // namespace companion

#endif  // COMPANION_REVIEW_REVIEWER_H_
