#include "companion/catalog/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "companion/core/clock.h"
#include "companion/core/errors.h"
#include "companion/files/folder.h"
#include "vantrel/paths.h"

namespace companion {

namespace fs = std::filesystem;

namespace {

// The tables as first released; later columns arrive through MIGRATIONS so that old and new
// catalogs end up with the same physical column order.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS libraries (
  id TEXT PRIMARY KEY,
  root TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  created TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS photos (
  id TEXT PRIMARY KEY,
  library_id TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  photo TEXT NOT NULL,
  source_hashes TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'ready',
  stage TEXT NOT NULL DEFAULT 'first',
  operation_id TEXT,
  continuation TEXT,
  first_result TEXT,
  result TEXT,
  edits TEXT NOT NULL DEFAULT '{}',
  stage_responses TEXT NOT NULL DEFAULT '{}',
  error TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL DEFAULT 1,
  revision INTEGER NOT NULL DEFAULT 0,
  created TEXT NOT NULL,
  updated TEXT NOT NULL,
  FOREIGN KEY (library_id) REFERENCES libraries(id)
);
CREATE INDEX IF NOT EXISTS photos_library ON photos(library_id, active, status);
CREATE INDEX IF NOT EXISTS photos_status ON photos(active, status);
CREATE TABLE IF NOT EXISTS plans (
  id TEXT PRIMARY KEY,
  digest TEXT NOT NULL,
  plan TEXT NOT NULL,
  status TEXT NOT NULL,
  outcome TEXT,
  created TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  detail TEXT NOT NULL,
  created TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS perfect_shots (
  library_id TEXT PRIMARY KEY,
  version INTEGER NOT NULL,
  percentage INTEGER NOT NULL,
  catalog_digest TEXT NOT NULL,
  shortlist TEXT NOT NULL,
  denominator INTEGER NOT NULL,
  eligible INTEGER NOT NULL,
  missing_quality INTEGER NOT NULL,
  created TEXT NOT NULL,
  updated TEXT NOT NULL,
  FOREIGN KEY (library_id) REFERENCES libraries(id)
);
CREATE TABLE IF NOT EXISTS photo_marks (
  photo_id TEXT PRIMARY KEY,
  flag TEXT NOT NULL DEFAULT 'none',
  rating INTEGER NOT NULL DEFAULT 0,
  label TEXT NOT NULL DEFAULT 'none',
  marked TEXT NOT NULL,
  FOREIGN KEY (photo_id) REFERENCES photos(id)
);
CREATE TABLE IF NOT EXISTS photo_camera (
  photo_id TEXT PRIMARY KEY,
  captured TEXT,
  facts TEXT NOT NULL,
  FOREIGN KEY (photo_id) REFERENCES photos(id)
);
CREATE TABLE IF NOT EXISTS photo_signatures (
  photo_id TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL,
  signature INTEGER NOT NULL,
  FOREIGN KEY (photo_id) REFERENCES photos(id)
);
CREATE TABLE IF NOT EXISTS evidence_regions (
  photo_id TEXT NOT NULL,
  stage TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  boxes TEXT NOT NULL,
  prepared TEXT NOT NULL,
  PRIMARY KEY (photo_id, stage),
  FOREIGN KEY (photo_id) REFERENCES photos(id)
);
CREATE TABLE IF NOT EXISTS sidecar_writes (
  photo_id TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL,
  outcomes TEXT NOT NULL,
  written TEXT NOT NULL,
  FOREIGN KEY (photo_id) REFERENCES photos(id)
);
)sql";

struct Migration {
  const char* table;
  const char* column;
  const char* declaration;
};

constexpr std::array<Migration, 5> MIGRATIONS = {{
    {"perfect_shots", "coverage", "TEXT NOT NULL DEFAULT '{}'"},
    {"photos", "processing_mode", "TEXT NOT NULL DEFAULT 'standard'"},
    {"photos", "credit_quote_units", "INTEGER NOT NULL DEFAULT 2"},
    {"photos", "pricing_version", "INTEGER NOT NULL DEFAULT 0"},
    // Signatures kept before their algorithm carried a version count as none: remade on use.
    {"photo_signatures", "hash_version", "INTEGER NOT NULL DEFAULT 0"},
}};

void migrate(Connection& db) {
  for (const Migration& migration : MIGRATIONS) {
    auto present = db.columns(migration.table);
    if (std::find(present.begin(), present.end(), migration.column) != present.end()) continue;
    db.execute(std::string("ALTER TABLE ") + migration.table + " ADD COLUMN " + migration.column +
               " " + migration.declaration);
  }
}

// The catalog layout version stored in the file header (0 for a catalog from before versions).
// Refuses a catalog whose pages are damaged before anything is written to it: the file is left
// exactly as it is, for the user to restore or move away.
void refuse_damaged(Connection& db, const fs::path& path) {
  bool intact = false;
  try {
    Statement check = db.query("PRAGMA quick_check");
    intact = check.step() && check.text(0) == "ok";
  } catch (const DatabaseError&) {
    // Not even readable as a database: damaged all the same.
  }
  if (!intact) {
    throw ValidationError(
        "The library catalog is damaged, so it was left untouched: " + path.string() +
        ". Restore it from a backup, or move it away to start a new library.");
  }
}

// Removes the temporary files that a process ended mid-write left in the cache folder `folder`
// (".{id}.{thread}.tmp"); none of this process exists yet.
void sweep_temporary_files(const fs::path& folder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp")) fs::remove(entry.path(), error);
  }
}

int64_t catalog_version(Connection& db) {
  Statement version = db.query("PRAGMA user_version");
  return version.step() ? version.integer(0) : 0;
}

// Creates `path` with mode 0700 when missing; an existing entry that is not a folder fails
// with the system's error.
void make_private_folder(const fs::path& path) {
  if (fs::create_directories(path)) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
  } else if (!fs::is_directory(path)) {
    throw fs::filesystem_error("Not a directory", path,
                               std::make_error_code(std::errc::not_a_directory));
  }
}

}  // namespace

PhotoRow unpack(const Statement& row) {
  PhotoRow photo;
  auto text = [&](std::string_view name, std::string& field) {
    if (row.has_column(name)) field = row.text(name);
  };
  auto integer = [&](std::string_view name, int64_t& field) {
    if (row.has_column(name)) field = row.integer(name);
  };
  auto optional = [&](std::string_view name, std::optional<std::string>& field) {
    if (row.has_column(name)) field = row.optional_text(name);
  };
  auto json = [&](std::string_view name, Json& field) {
    if (row.has_column(name)) field = row.json(name);
  };
  text("id", photo.id);
  text("library_id", photo.library_id);
  text("relative_path", photo.relative_path);
  json("photo", photo.photo);
  json("source_hashes", photo.source_hashes);
  text("fingerprint", photo.fingerprint);
  if (row.has_column("status")) {
    std::string name = row.text("status");
    auto status = status_named(name);
    if (!status)
      throw DatabaseError("The catalog holds an unknown photo status: " + name, SQLITE_CORRUPT);
    photo.status = *status;
  }
  text("stage", photo.stage);
  optional("operation_id", photo.operation_id);
  optional("continuation", photo.continuation);
  json("first_result", photo.first_result);
  json("result", photo.result);
  json("edits", photo.edits);
  json("stage_responses", photo.stage_responses);
  text("error", photo.error);
  integer("active", photo.active);
  integer("revision", photo.revision);
  text("created", photo.created);
  text("updated", photo.updated);
  text("processing_mode", photo.processing_mode);
  integer("credit_quote_units", photo.credit_quote_units);
  integer("pricing_version", photo.pricing_version);
  text("root", photo.root);
  text("library_name", photo.library_name);
  if (row.has_column("mark_flag") && !row.is_null("mark_flag")) {
    photo.marks = {row.text("mark_flag"), row.integer("mark_rating"), row.text("mark_label")};
  }
  if (row.has_column("camera_facts")) {
    photo.camera = row.json("camera_facts").get<vantrel::CameraFacts>();
  } else if (row.has_column("camera_captured")) {
    photo.camera.captured = row.optional_text("camera_captured");
  }
  if (row.has_column("result")) photo.effective = effective_of(photo.result, photo.edits);
  return photo;
}

Store::Store(const fs::path& workspace) {
  fs::path requested = vantrel::expand_absolute(workspace);
  if (vantrel::is_link(requested)) throw ValidationError("Workspace cannot be a symbolic link.");
  make_private_folder(requested);
  root_ = folder(requested);
  for (const char* name : {"thumbnails", "previews", "logs"}) {
    fs::path entry = root_ / name;
    if (vantrel::is_link(entry)) throw ValidationError("Workspace contains a symbolic link.");
    make_private_folder(entry);
  }
  for (const char* name : {"thumbnails", "previews"}) sweep_temporary_files(root_ / name);
  db_path_ = root_ / "library.sqlite3";
  if (vantrel::is_link(db_path_)) {
    throw ValidationError("Workspace database cannot be a symbolic link.");
  }
  {
    // The journal mode cannot change inside a transaction, and it persists in the file.
    std::scoped_lock hold(lock_);
    Connection db(db_path_);
    refuse_damaged(db, db_path_);
    // A newer program may have changed what the tables mean; nothing is written to its catalog.
    if (catalog_version(db) > CATALOG_VERSION) {
      throw ValidationError(
          "This library was saved by a newer version of the companion. Update the companion to "
          "open it: " +
          db_path_.string());
    }
    db.execute("PRAGMA journal_mode = WAL");
  }
  connection([](Connection& db) {
    db.execute(SCHEMA);
    migrate(db);
    if (catalog_version(db) < CATALOG_VERSION) {
      db.execute("PRAGMA user_version = " + std::to_string(CATALOG_VERSION));
    }
    // Photos claimed by a process that ended mid-review go back to the queue; `updated` keeps
    // their earlier claim time, which sets their place in the claim order.
    db.run("UPDATE photos SET status = ? WHERE status = ?", status_name(PhotoStatus::kQueued),
           status_name(PhotoStatus::kWorking));
  });
  ::chmod(db_path_.c_str(), 0600);  // best effort: the file-creation mask already protects it
}

int64_t Store::revision() {
  std::scoped_lock hold(watch_lock_);
  // data_version changes when any other connection, in this process or another, committed a
  // change since this connection last asked; a use opens a connection of its own every time.
  if (!watch_) watch_.emplace(db_path_);
  return *watch_->scalar("PRAGMA data_version");
}

template <typename Read>
OrderedJson Store::kept_or_read(std::optional<Kept>& kept, Read read) {
  // Taken before the read, so what is kept under it is never older than it.
  const int64_t revision = this->revision();
  {
    std::scoped_lock hold(kept_lock_);
    if (kept && kept->revision == revision) return kept->value;
  }
  OrderedJson value = connection(read);
  std::scoped_lock hold(kept_lock_);
  kept = Kept{revision, value};
  return value;
}

OrderedJson Store::libraries() {
  return kept_or_read(libraries_kept_, [](Connection& db) {
    OrderedJson list = OrderedJson::array();
    // Both counts are answered from the photos_library index alone.
    Statement rows = db.query(
        "SELECT id, root, name, created, "
        "(SELECT COUNT(*) FROM photos WHERE library_id = libraries.id AND active = 1) AS photos, "
        "(SELECT COUNT(*) FROM photos WHERE library_id = libraries.id AND active = 1 "
        "AND status = ?) AS reviewed "
        "FROM libraries ORDER BY created DESC, id",
        status_name(PhotoStatus::kComplete));
    while (rows.step()) {
      list.push_back({{"id", rows.text("id")},
                      {"root", rows.text("root")},
                      {"name", rows.text("name")},
                      {"created", rows.text("created")},
                      {"photos", rows.integer("photos")},
                      {"reviewed", rows.integer("reviewed")}});
    }
    return list;
  });
}

OrderedJson Store::counts() {
  return kept_or_read(counts_kept_, [](Connection& db) {
    OrderedJson counts = OrderedJson::object();
    // Answered from the photos_status index alone.
    Statement rows = db.query(
        "SELECT status, COUNT(*) AS total FROM photos WHERE active = 1 "
        "GROUP BY status ORDER BY status");
    while (rows.step()) counts[rows.text("status")] = rows.integer("total");
    return counts;
  });
}

void append_event(Connection& db, std::string_view kind, const Json& detail) {
  db.run("INSERT INTO events (kind, detail, created) VALUES (?, ?, ?)", kind, detail, now());
}

void Store::event(std::string_view kind, const Json& detail) {
  vantrel::json_text(detail);  // refuse a non-finite number before taking the lock
  connection([&](Connection& db) { append_event(db, kind, detail); });
}

OrderedJson Store::recent_events() {
  return connection([](Connection& db) {
    OrderedJson list = OrderedJson::array();
    // Events about one photo name it by its path as it is now, so the list can say which.
    Statement rows = db.query(
        "SELECT events.id AS id, kind, detail, events.created AS created, relative_path "
        "FROM (SELECT * FROM events ORDER BY id DESC LIMIT 30) AS events "
        "LEFT JOIN photos ON photos.id = json_extract(events.detail, '$.photo_id') "
        "ORDER BY events.id DESC");
    while (rows.step()) {
      OrderedJson event = {{"id", rows.integer("id")},
                           {"kind", rows.text("kind")},
                           {"detail", rows.json("detail")},
                           {"created", rows.text("created")}};
      if (!rows.is_null("relative_path")) event["relative_path"] = rows.text("relative_path");
      list.push_back(std::move(event));
    }
    return list;
  });
}

}  // namespace companion
