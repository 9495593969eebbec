// The catalog: the workspace folder and the SQLite database `library.sqlite3` inside it, which
// remembers libraries, photos and their review state, organization plans, the event log and
// Perfect Shot shortlists. The catalog never writes to the user's photo folders.
//
// Discipline: every database access in the process goes through `connection()`, one catalog use
// at a time under the re-entrant catalog lock. Further operations of `Store` (scan, photo
// queries and edits, queue records, Perfect Shot records) live in their own files and follow the
// same discipline; they read photo rows with `PHOTO_SELECT` and `unpack`.
#ifndef COMPANION_CATALOG_STORE_H_
#define COMPANION_CATALOG_STORE_H_

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "companion/catalog/database.h"
#include "companion/catalog/photo_row.h"
#include "companion/catalog/scan_progress.h"
#include "vantrel/json_text.h"

namespace companion {

using OrderedJson = nlohmann::ordered_json;

// The layout of the catalog this program writes, kept in the file's `user_version`. A program
// opens catalogs of this version or older (migrating them) and refuses newer ones.
inline constexpr int64_t CATALOG_VERSION = 1;

// Selects every `photos` column plus the library's `root` and `name` (as `library_name`) and the
// photo's culling marks (`mark_flag`, `mark_rating`, `mark_label`, NULL when unmarked) and camera
// facts (`camera_facts`, NULL before the scan read them); append a WHERE / ORDER BY clause and
// hand each row to `unpack`.
inline constexpr std::string_view PHOTO_SELECT =
    "SELECT photos.*, libraries.root AS root, libraries.name AS library_name, "
    "photo_marks.flag AS mark_flag, photo_marks.rating AS mark_rating, "
    "photo_marks.label AS mark_label, photo_camera.facts AS camera_facts "
    "FROM photos JOIN libraries ON libraries.id = photos.library_id "
    "LEFT JOIN photo_marks ON photo_marks.photo_id = photos.id "
    "LEFT JOIN photo_camera ON photo_camera.photo_id = photos.id";

// Turns the current row of `row` (which has the `photos` columns, and `root` and `library_name`
// when joined) into a PhotoRow: columns that the row lacks keep their defaults, the JSON columns
// that are present are decoded (NULL or "" -> null), and `effective` is set when `result` is
// present. Throws DatabaseError for a JSON column that does not parse.
PhotoRow unpack(const Statement& row);

// Appends one event with `created` = now() inside the catalog use that `db` belongs to, so it
// commits or rolls back with that use's other changes.
void append_event(Connection& db, std::string_view kind, const Json& detail);

class Store {
 public:
  // Opens the workspace at `workspace` (a leading "~" is the home folder), creating it (0700)
  // and its `thumbnails`, `previews` and `logs` folders when missing, removes the temporary
  // files an earlier process left in the first two, then checks the catalog's integrity,
  // creates or migrates it, switches it to write-ahead logging and returns photos left `working`
  // by an earlier process to `queued` (their `updated` kept). Throws ValidationError "Workspace
  // cannot be a symbolic link.", "Workspace contains a symbolic link." or "Workspace database
  // cannot be a symbolic link.", "The library catalog is damaged, so it was left untouched:
  // <path>. Restore it from a backup, or move it away to start a new library." or "This library
  // was saved by a newer version of the companion. Update the companion to open it: <path>"
  // (nothing is written to the catalog in these two cases); FileSafetyError from the folder
  // check; std::filesystem_error for other operating-system failures; DatabaseError from the
  // engine.
  explicit Store(const std::filesystem::path& workspace);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The resolved workspace folder and the catalog file inside it.
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& db_path() const { return db_path_; }

  // The re-entrant catalog lock. Hold it (std::scoped_lock) to run several operations without
  // another thread's use in between; never start a writing use nested inside a use that holds
  // uncommitted changes (the inner connection would wait for the busy timeout).
  std::recursive_mutex& lock() { return lock_; }

  // When a use's commit reaches the disk: kNow before `connection` returns (whatever records the
  // user's work); kDeferred with the write-ahead log's next flushed commit, for what can be made
  // again (a crash may lose it, never the catalog's consistency), sparing the caller a flush.
  enum class Flush { kNow, kDeferred };

  // One catalog use: takes the lock, opens a connection (30 s busy timeout, foreign keys on),
  // begins a transaction and calls `use(Connection&)`. When `use` returns the transaction
  // commits (flushed as `flush` says) and its result is returned; when it throws, everything it
  // changed is rolled back and the exception passes on unchanged. The connection is closed before
  // the lock is released. Throws DatabaseError when opening or committing fails.
  template <typename Use>
  auto connection(Use&& use, Flush flush = Flush::kNow) -> std::invoke_result_t<Use&, Connection&> {
    std::scoped_lock hold(lock_);
    Connection db(db_path_);
    // The level of a connection cannot change inside a transaction.
    if (flush == Flush::kDeferred) db.execute("PRAGMA synchronous = NORMAL");
    db.execute("BEGIN");
    if constexpr (std::is_void_v<std::invoke_result_t<Use&, Connection&>>) {
      run_or_roll_back(db, [&] { use(db); });
      db.execute("COMMIT");
    } else {
      auto result = run_or_roll_back(db, [&] { return use(db); });
      db.execute("COMMIT");
      return result;
    }
  }

  // The catalog revision: a number that moves on (grows) whenever a change to the catalog file
  // was committed since the last call, by this process or any other program. Whatever was read
  // from the catalog after revision() gave n is current for as long as revision() still gives
  // n, so it may be kept and served again until then. Takes no catalog lock (one short query on
  // a connection of its own); thread-safe. Throws DatabaseError.
  int64_t revision();

  // Every library, newest `created` first, as objects with `id`, `root`, `name`, `created`,
  // `photos` (active photos) and `reviewed` (active photos with status `complete`). Own use,
  // or none when the catalog is unchanged since the last call (the answer is kept until then).
  OrderedJson libraries();

  // Status -> number of active photos in it, over all libraries; statuses without active photos
  // are absent (an empty catalog gives an empty object). Own use, or none when the catalog is
  // unchanged since the last call (the answer is kept until then).
  OrderedJson counts();

  // Appends one event with `created` = now(); committed at once, independently of any other
  // use. Throws ValidationError when `detail` holds a non-finite number.
  void event(std::string_view kind, const Json& detail);

  // The 30 newest events, highest `id` first, each with `id`, `kind`, `detail` (decoded) and
  // `created`, and `relative_path` when the detail's `photo_id` names a catalog photo. Own use.
  OrderedJson recent_events();

  // Registers the folder `selected` as a library, or rescans it, and brings its photos in line
  // with the disk: new photos are inserted, photos whose source checksums changed are reset
  // (review, edits and queue place dropped, revision + 1, thumbnail and preview deleted),
  // unchanged ones get their fresh inventory record, and vanished ones are deactivated; the
  // camera facts of every photo found are read again with its sources (`photo_camera`); one
  // `scan` event is written in the same transaction. Every source is read and hashed, on all
  // cores, before the catalog lock is taken; `listen` hears how far that has got. Returns
  // {"id", "name", "root", "new", "changed", "photos", "vanished", "vanished_paths"} (the
  // count of photos deactivated and the relative paths of the first 20 of them by path); the
  // event's detail has library_id, new, changed, total, vanished and vanished_paths. Throws the
  // folder check's messages, ValidationError "Choose a photo folder separate from the companion
  // workspace.", and any inventory or hashing failure, in which case the catalog is untouched.
  // (scan.cc)
  OrderedJson add_folder(const std::filesystem::path& selected, const ScanListener& listen = {});

  // The photo with this id, active or not. Throws NotFoundError "Photo was not found in this
  // local library.". Own use. (photo_queries.cc)
  PhotoRow photo(std::string_view id);

  // The active photos, of one library and in one status when those are non-empty, ordered by
  // relative path with ASCII letters folded, then id. Own use.
  std::vector<PhotoRow> photos(std::string_view library = "", std::string_view status = "");

  // The same photos in the same order, read for a photo list: only the members a listing shows
  // or searches are filled (id, library_id, relative_path, status, result, edits, effective,
  // error, active, revision, updated, the pricing terms, root, library_name, marks, and of
  // `camera` only `captured`), `photo` holds only the inventory record's `format` and `paired`
  // (null when missing), and every other member keeps its default. Own use.
  std::vector<PhotoRow> listed_photos(std::string_view library = "", std::string_view status = "");

  // The photos named by `value["ids"]` (1 to 20,000 texts, first occurrence of each kept, in
  // that order), without inactive ones and, when `complete`, without unreviewed ones. Throws
  // ValidationError "Select at least one photo." or "There are no matching photos for this
  // action.", NotFoundError for an unknown id. One use.
  std::vector<PhotoRow> select(const Json& value, bool complete = false);

  // Writes the given columns (members of the object `fields`, only among edits, error, stage,
  // active, result, status, continuation, first_result, operation_id and stage_responses) of
  // one photo, with `updated` = now and `revision` + 1 on every call; an unknown id changes
  // nothing, and with `only_status` neither does a photo whose status is another. Returns
  // whether the photo was written. Throws ValidationError "Invalid catalog update." for no
  // field, another column or a value of the wrong kind (a status must be a known status name).
  // Own use.
  bool update(std::string_view id, const Json& fields,
              std::optional<PhotoStatus> only_status = std::nullopt);

  // Stores the user's correction `values` (see validated_edits) on a `complete` photo and
  // returns the photo as it is now. The write happens only while the photo is still complete,
  // so a rescan that reset it meanwhile keeps its reset. Throws NotFoundError, ValidationError
  // "Review this photo before editing its suggestion." or validated_edits' messages.
  PhotoRow edit(std::string_view id, const Json& values);

 private:
  template <typename Body>
  static auto run_or_roll_back(Connection& db, Body&& body) {
    try {
      return body();
    } catch (...) {
      try {
        db.execute("ROLLBACK");
      } catch (const DatabaseError&) {
        // The engine already rolled back (e.g. after a failed COMMIT); closing finishes it.
      }
      throw;
    }
  }

  // A read kept until the catalog changes; guarded by kept_lock_, which is never held while
  // lock_ is taken.
  struct Kept {
    int64_t revision = 0;
    OrderedJson value;
  };
  template <typename Read>
  OrderedJson kept_or_read(std::optional<Kept>& kept, Read read);

  std::filesystem::path root_;
  std::filesystem::path db_path_;
  std::recursive_mutex lock_;
  // A connection that only ever asks whether others committed changes; guarded by watch_lock_,
  // under which no other lock is taken.
  std::mutex watch_lock_;
  std::optional<Connection> watch_;
  std::mutex kept_lock_;
  std::optional<Kept> libraries_kept_;
  std::optional<Kept> counts_kept_;
};

}  // namespace companion

#endif  // COMPANION_CATALOG_STORE_H_
