// The one budget of decoded raster that every decode the companion makes draws from: thumbnails,
// large previews (on demand and prepared in the background), the loupe's native frames and a
// review's evidence. Requests that arrive together therefore cannot multiply the peak memory: a
// decode takes what vantrel's admission asks for (see vantrel::DecodeAdmission) before any pixel
// is decoded and gives it back when its pixels are freed. The loupe's kept frames keep their
// share while kept and are let go of, oldest first, when a decode finds the budget full.
#ifndef COMPANION_REVIEW_DECODE_BUDGET_H_
#define COMPANION_REVIEW_DECODE_BUDGET_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

#include "vantrel/decode.h"

namespace companion {

// Bytes of decoded raster held at once across the process: two of the largest frames decoded
// (65 MP, 195 MB each) with room for the decoders' own buffers.
inline constexpr size_t DECODE_BUDGET_BYTES = size_t{512} << 20;
// The least a decode takes, for the decoder's own buffers besides its frame.
inline constexpr size_t MIN_DECODE_BYTES = size_t{8} << 20;
// How long a request for an image waits for room before it is answered DecodeBusy.
inline constexpr std::chrono::milliseconds DECODE_WAIT = std::chrono::seconds(20);

// Owns the count of bytes granted. Thread-safe.
class DecodeBudget {
 public:
  // A share of the budget, given back when the grant is destroyed or assigned over. Move-only;
  // a default-constructed grant holds nothing. Must not outlive its budget.
  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& other) noexcept;
    Grant& operator=(Grant&& other) noexcept;
    ~Grant();
    size_t bytes() const { return bytes_; }

   private:
    friend class DecodeBudget;
    Grant(DecodeBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
    DecodeBudget* budget_ = nullptr;
    size_t bytes_ = 0;
  };

  explicit DecodeBudget(size_t capacity);
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Takes `bytes`, raised to MIN_DECODE_BYTES and cut to the whole capacity (a decode larger
  // than the budget runs alone). While it does not fit, asks the reclaimer (see set_reclaim)
  // until that has nothing left to give up, then waits for grants to come back: up to `wait`,
  // or for as long as it takes when `wait` is nullopt. Throws DecodeBusy when the wait ends
  // without room.
  Grant take(size_t bytes, std::optional<std::chrono::milliseconds> wait);

  // Installs `reclaim`, which a take that does not fit calls (without the budget's lock held)
  // to give up one grant it keeps for later use; it returns false when it keeps none. The
  // grant's memory comes back only once nobody else still holds what it paid for.
  void set_reclaim(std::function<bool()> reclaim);

  size_t capacity() const { return capacity_; }
  size_t in_use() const;  // bytes granted now
  size_t peak() const;    // the most bytes ever granted at once
  int waiting() const;    // takes waiting for room now

 private:
  void give_back(size_t bytes);

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::function<bool()> reclaim_;
  size_t in_use_ = 0;
  size_t peak_ = 0;
  int waiting_ = 0;
};

// The process's budget, of DECODE_BUDGET_BYTES.
DecodeBudget& decode_budget();

// An admission for vantrel's decoders that takes what the decode asks for from `budget` into
// `grant`, waiting as take does. `grant` must outlive the decoded image it pays for, and the
// admission must not outlive `grant`.
vantrel::DecodeAdmission admission(DecodeBudget& budget, DecodeBudget::Grant& grant,
                                   std::optional<std::chrono::milliseconds> wait);

}  // namespace companion

#endif  // COMPANION_REVIEW_DECODE_BUDGET_H_
