// The library scan, an operation of Store: files are walked and hashed first, on all cores and
// without the catalog lock; then one catalog use brings the library's rows in line.
#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "companion/catalog/store.h"
#include "companion/core/clock.h"
#include "companion/core/errors.h"
#include "companion/core/processors.h"
#include "companion/files/files.h"
#include "companion/files/folder.h"
#include "vantrel/camera_facts.h"
#include "vantrel/digest.h"
#include "vantrel/inventory.h"
#include "vantrel/json_text.h"
#include "vantrel/paths.h"

namespace companion {

namespace fs = std::filesystem;

namespace {

// How many vanished photos a scan names; more are only counted.
constexpr size_t MAX_VANISHED_PATHS = 20;
// The page cache of a scan's catalog use, in KiB: room for the rows and indexes of tens of
// thousands of photos.
constexpr int SCAN_CACHE_KIB = 64 << 10;

// One photo's row as the scan read its files, in the catalog's text form: made beside the
// hashing, on every core, so that the catalog's turn only stores it.
struct SourceReading {
  std::string photo_id;
  std::string photo;  // the inventory record
  std::string source_hashes;
  std::string fingerprint;
  std::optional<std::string> captured;
  std::string camera;  // the camera facts
};

// Hashes every record's sources, and reads its camera facts, on up to one thread per core.
// Results keep the records' order; the first failure stops the other threads and is rethrown.
std::vector<SourceReading> read_sources(const fs::path& root, const std::string& library_id,
                                        const std::vector<vantrel::InventoryRecord>& records,
                                        const ScanListener& listen) {
  LibraryFolders folders(root);
  ScanCounts totals;
  totals.photos = static_cast<int64_t>(records.size());
  for (const auto& record : records) {
    for (const auto& source : record.stat_meta) totals.bytes += source.size;
  }
  if (listen) listen(totals);

  std::vector<SourceReading> readings(records.size());
  std::atomic<size_t> next{0};
  std::atomic<int64_t> photos_hashed{0};
  std::atomic<int64_t> bytes_hashed{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto report = [&] {
    if (listen) listen({totals.photos, photos_hashed.load(), totals.bytes, bytes_hashed.load()});
  };
  const ByteProgress on_piece = [&](uint64_t bytes) {
    bytes_hashed += static_cast<int64_t>(bytes);
    report();
  };
  auto work = [&] {
    for (size_t i = next++; i < records.size() && !failed; i = next++) {
      try {
        // The facts are read once here, from the primary file that was just hashed (from its
        // bytes still in memory when it is small), so sorting by capture time never opens a
        // photo.
        const vantrel::InventoryRecord& record = records[i];
        vantrel::CameraFacts camera;
        const SourceHashes hashes = folders.source_hashes(
            record, on_piece, [&](std::string_view value, int fd, std::string_view whole) {
              if (value == record.relative_path) {
                camera = vantrel::read_camera_facts(fd, record.relative_path, whole);
              }
            });
        SourceReading& reading = readings[i];
        reading.photo_id = vantrel::sha256_hex(library_id + record.id);
        reading.photo = vantrel::json_text(Json(record));
        reading.source_hashes = vantrel::json_text(Json(hashes));
        reading.fingerprint = fingerprint(hashes);
        reading.captured = camera.captured;
        reading.camera = vantrel::json_text(Json(camera));
      } catch (...) {
        std::scoped_lock hold(failure_lock);
        if (!failed.exchange(true)) failure = std::current_exception();
        return;
      }
      ++photos_hashed;
      report();
    }
  };
  const size_t threads = std::min<size_t>(usable_processors(), records.size());
  std::vector<std::jthread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  pool.clear();  // joins
  if (failure) std::rethrow_exception(failure);
  return readings;
}

// Uses the error-code overload because a missing or undeletable file must not throw: that would
// roll back the whole scan.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

OrderedJson Store::add_folder(const fs::path& selected, const ScanListener& listen) {
  const fs::path root = folder(selected);
  if (root == root_ || vantrel::is_within(root_, root) || vantrel::is_within(root, root_)) {
    throw ValidationError("Choose a photo folder separate from the companion workspace.");
  }
  const std::string library_id = vantrel::sha256_hex(root.string()).substr(0, 24);
  const std::string name = root.filename().string();

  std::vector<vantrel::InventoryRecord> records = vantrel::inventory(root);
  std::vector<SourceReading> readings = read_sources(root, library_id, records, listen);

  return connection([&](Connection& db) {
    // A scan touches every page of the library's rows at once: a cache that holds them spares
    // writing pages out before the commit and reading them back.
    db.execute("PRAGMA cache_size = " + std::to_string(-SCAN_CACHE_KIB));
    // Every row the scan writes carries the one time of the scan.
    const std::string scanned = now();
    db.run("INSERT OR IGNORE INTO libraries (id, root, name, created) VALUES (?, ?, ?, ?)",
           library_id, root.string(), name, scanned);
    std::unordered_map<std::string, std::string> stored;  // id to fingerprint
    for (Statement rows =
             db.query("SELECT id, fingerprint FROM photos WHERE library_id = ?", library_id);
         rows.step();) {
      stored.emplace(rows.text("id"), rows.text("fingerprint"));
    }
    Statement insert = db.query(
        "INSERT INTO photos (id, library_id, relative_path, photo, source_hashes, fingerprint, "
        "status, error, created, updated) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    Statement reset = db.query(
        "UPDATE photos SET photo = ?, source_hashes = ?, fingerprint = ?, status = ?, "
        "stage = 'first', operation_id = NULL, continuation = NULL, first_result = NULL, "
        "result = NULL, edits = '{}', stage_responses = '{}', error = ?, active = 1, "
        "revision = revision + 1, updated = ? WHERE id = ?");
    Statement refresh =
        db.query("UPDATE photos SET photo = ?, active = 1, updated = ? WHERE id = ?");
    Statement camera = db.query(
        "INSERT INTO photo_camera (photo_id, captured, facts) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (photo_id) DO UPDATE SET captured = ?2, facts = ?3");
    std::unordered_set<std::string> seen;
    int64_t added = 0;
    int64_t changed = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      const vantrel::InventoryRecord& record = records[i];
      const SourceReading& reading = readings[i];
      const std::string& photo_id = reading.photo_id;
      seen.insert(photo_id);
      const PhotoStatus status =
          record.ingest_status == "unsupported" ? PhotoStatus::kUnsupported : PhotoStatus::kReady;
      const std::string error = record.ingest_error.value_or("");
      const auto found = stored.find(photo_id);
      if (found == stored.end()) {
        insert.reset();
        insert.bind_all(photo_id, library_id, record.relative_path, reading.photo,
                        reading.source_hashes, reading.fingerprint, status_name(status), error,
                        scanned, scanned);
        insert.finish();
        ++added;
      } else if (found->second != reading.fingerprint) {
        reset.reset();
        reset.bind_all(reading.photo, reading.source_hashes, reading.fingerprint,
                       status_name(status), error, scanned, photo_id);
        reset.finish();
        remove_quietly(root_ / "thumbnails" / (photo_id + ".jpg"));
        remove_quietly(root_ / "previews" / (photo_id + ".jpg"));
        ++changed;
      } else {
        refresh.reset();
        refresh.bind_all(reading.photo, scanned, photo_id);
        refresh.finish();
      }
      camera.reset();
      camera.bind_all(photo_id, reading.captured, reading.camera);
      camera.finish();
    }
    std::vector<std::pair<std::string, std::string>> gone;  // id, relative path
    Statement active = db.query(
        "SELECT id, relative_path FROM photos WHERE library_id = ? AND active = 1 "
        "ORDER BY relative_path COLLATE NOCASE, id",
        library_id);
    while (active.step()) {
      std::string id = active.text("id");
      if (!seen.contains(id)) gone.emplace_back(std::move(id), active.text("relative_path"));
    }
    // The names tell the photographer what went missing; the count says how much.
    const auto vanished = static_cast<int64_t>(gone.size());
    Json vanished_paths = Json::array();
    for (const auto& [id, path] : gone) {
      db.run("UPDATE photos SET active = 0, updated = ? WHERE id = ?", scanned, id);
      if (vanished_paths.size() < MAX_VANISHED_PATHS) vanished_paths.push_back(path);
    }
    const auto total = static_cast<int64_t>(records.size());
    append_event(db, "scan",
                 {{"library_id", library_id},
                  {"new", added},
                  {"changed", changed},
                  {"total", total},
                  {"vanished", vanished},
                  {"vanished_paths", vanished_paths}});
    OrderedJson result;
    result["id"] = library_id;
    result["name"] = name;
    result["root"] = root.string();
    result["new"] = added;
    result["changed"] = changed;
    result["photos"] = total;
    result["vanished"] = vanished;
    result["vanished_paths"] = vanished_paths;
    return result;
  });
}

}  // namespace companion
