// Built detector networks kept for reuse and shared by every thread that detects.
//
// Building a network from its model file is cheap, but its first inference on a detection image
// is not: OpenCV then lays out the network and allocates (and the system maps in) buffers for
// every layer's output, about 90 MiB for YuNet on a 1600 x 1088 input and 17 MiB for NanoDet.
// A kept network runs again without that cost, but keeps its buffers. Keeping one network per
// thread keeps them once per thread that ever detected; a pool keeps them only as many times as
// inferences ran at once, up to a bound.
//
// A network cannot run two inferences at once, so a thread borrows one for an inference and
// gives it back.
#ifndef VANTREL_NETWORK_POOL_H_
#define VANTREL_NETWORK_POOL_H_

#ifdef VANTREL_HAVE_OPENCV

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "vantrel/models.h"

namespace vantrel {

// Networks built from one model file, at most `most` of them at a time. A pool that lives for
// the whole process should never be destroyed (allocate it with new and keep the pointer):
// destroying its networks while OpenCV's own static objects are torn down at exit may use them
// after they are gone.
class NetworkPool {
 public:
  // A borrowed network, given back to the pool when the lease ends. Owns the network meanwhile;
  // used by one thread at a time. A lease that ends while an exception leaves its scope drops
  // its network instead, since a failed inference may have left it half set up.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    cv::dnn::Net& net();

   private:
    friend class NetworkPool;
    struct Kept;
    Lease(NetworkPool* pool, std::unique_ptr<Kept> kept);

    NetworkPool* pool_;
    std::unique_ptr<Kept> kept_;
    int exceptions_at_start_;
  };

  // `most` >= 1 bounds the networks that exist at once, lent or free.
  explicit NetworkPool(int most);
  NetworkPool(const NetworkPool&) = delete;
  NetworkPool& operator=(const NetworkPool&) = delete;
  // Requires that no lease is outstanding.
  ~NetworkPool();

  // Lends a network built from the model file at `model` as it is now (path, size and
  // modification time): a free one built from that same version when there is one, else a new
  // one when fewer than `most` exist; else waits until a lease ends. Free networks built from
  // any other path or version are dropped on the way, so a changed file is never run through a
  // network built from its old content. Call it only after model_matches accepted the file.
  // Throws std::runtime_error when the file cannot be examined and what cv::dnn::readNet throws
  // when it cannot be loaded; nothing is lent then. Thread-safe.
  Lease borrow(const std::filesystem::path& model);

  // How many networks exist now, lent or free. Thread-safe.
  int networks() const;

 private:
  void give_back(std::unique_ptr<Lease::Kept> kept, bool usable);

  const int most_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Lease::Kept>> free_;  // guarded by mutex_
  int count_ = 0;                                   // guarded by mutex_; lent and free
};

}  // namespace vantrel

#endif  // VANTREL_HAVE_OPENCV

#endif  // VANTREL_NETWORK_POOL_H_
