/*
 * Holds the latest scan numbers in atomics: begin() zeroes them, the listener merges readings from
 * the hashing threads, and to_json() loads each one separately for a reader.
 */
#include "companion/catalog/scan_progress.h"

namespace companion {
namespace {

// Readings from several threads may arrive out of order: a count never moves backwards.
void raise_to(std::atomic<int64_t>& count, int64_t value) {
  int64_t seen = count.load();
  // A failed exchange reloads seen and tries again; if 50 is stored and 40 arrives late, the loop
  // ends and 50 stays.
  while (seen < value && !count.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace

void ScanProgress::begin() {
  photos = 0;
  photos_hashed = 0;
  bytes = 0;
  bytes_hashed = 0;
  running = true;
}

void ScanProgress::end() { running = false; }

ScanListener ScanProgress::listener() {
  return [this](const ScanCounts& counts) {
    photos = counts.photos;
    bytes = counts.bytes;
    raise_to(photos_hashed, counts.photos_hashed);
    raise_to(bytes_hashed, counts.bytes_hashed);
  };
}

Json ScanProgress::to_json() const {
  return Json{{"running", running.load()},
              {"photos", photos.load()},
              {"photos_hashed", photos_hashed.load()},
              {"bytes", bytes.load()},
              {"bytes_hashed", bytes_hashed.load()}};
}

}  // namespace companion
