// How far a library scan has got, for a progress bar while add_folder runs.
#ifndef COMPANION_CATALOG_SCAN_PROGRESS_H_
#define COMPANION_CATALOG_SCAN_PROGRESS_H_

#include <atomic>
#include <cstdint>
#include <functional>

#include "vantrel/json_text.h"

namespace companion {

using vantrel::Json;

// One reading of a scan: the photos the inventory found and the bytes in their sources, and how
// many of each have been hashed so far.
struct ScanCounts {
  int64_t photos = 0;
  int64_t photos_hashed = 0;
  int64_t bytes = 0;
  int64_t bytes_hashed = 0;
};

// Hears of a scan's progress: once when the inventory is done (totals known, nothing hashed),
// then after every hashed piece of a file and every hashed photo. Called from the hashing
// threads, concurrently, so it must be thread-safe and quick.
using ScanListener = std::function<void(const ScanCounts&)>;

// The latest reading of the scan in hand, for readers on other threads (the application owns
// one and a route returns it). Every member may be read and written from any thread.
struct ScanProgress {
  std::atomic<bool> running{false};
  std::atomic<int64_t> photos{0};
  std::atomic<int64_t> photos_hashed{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> bytes_hashed{0};

  // Zeroes the counts and marks a scan as running.
  void begin();
  // Marks the scan as over; the last counts stay readable.
  void end();
  // A listener that records each reading here; valid while this record lives.
  ScanListener listener();
  // {"running", "photos", "photos_hashed", "bytes", "bytes_hashed"}.
  Json to_json() const;
};

}  // namespace companion

#endif  // COMPANION_CATALOG_SCAN_PROGRESS_H_
