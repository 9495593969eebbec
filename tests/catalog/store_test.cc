/*
 * Checks the catalog store against real SQLite files in temporary folders, from the first open to
 * the listings built from it. Opening a workspace creates or migrates the schema, requeues
 * interrupted photos and sweeps temporary files, or refuses the folder with a message for the
 * user. Reads and writes then go through a callable given to the store, whose work is committed as
 * a whole or not at all. Where a test needs a catalog in a state the store itself would not
 * produce, it writes the file through a plain connection first, and that connection's block ends
 * before the store opens the file.
 */
#include "companion/catalog/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "companion/core/errors.h"
#include "tests/support/files.h"
#include "tests/support/refusal.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::refusal;
using testing_support::TempFolder;

// Keeps only the nine permission bits, dropping the file type that stat also reports, so the
// result compares directly with values such as 0700. A link is followed, so the mode is that of
// its target.
int mode_of(const fs::path& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// The values go in by position, so this relies on the column order id, root, name, created. That
// order is the same in the oldest layout and the current one, which lets both kinds of catalog use
// it. The root is built from the id, so distinct ids also satisfy the UNIQUE rule on root; "lib"
// becomes "/photos/lib" and "Folder lib".
void add_library(Connection& db, const std::string& id, const std::string& created) {
  db.run("INSERT INTO libraries VALUES (?, ?, ?, ?)", id, "/photos/" + id, "Folder " + id, created);
}

// The relative path is the id with ".jpg" added, so photo "2" is expected later as "2.jpg". The
// library row has to be inserted first, because photos refer to it by a foreign key.
void add_photo(Connection& db, const std::string& id, const std::string& library,
               const std::string& status, int active = 1, const std::string& updated = "u") {
  // The columns are named so that the same statement fits the first release's table and the
  // current one. Those left out take their defaults or NULL, which the tests on unpacking and
  // migration then read back.
  db.run(
      "INSERT INTO photos (id, library_id, relative_path, photo, source_hashes, fingerprint, "
      "status, active, created, updated) VALUES (?, ?, ?, '{}', '{}', 'f', ?, ?, 'c', ?)",
      id, library, id + ".jpg", status, active, updated);
}

TEST(Store, CreatesWorkspaceAndExactSchema) {
  TempFolder temp;
  // Two levels that the test does not create itself, so the store has to make the parent folder as
  // well.
  fs::path workspace = temp / "nested" / "workspace";
  Store store(workspace);
  // The root is kept in resolved form, so it is compared with the canonical path; the temporary
  // folder may itself be reached through a link.
  EXPECT_EQ(store.root(), fs::canonical(workspace));
  EXPECT_EQ(store.db_path(), store.root() / "library.sqlite3");
  for (const char* name : {"thumbnails", "previews", "logs"}) {
    EXPECT_TRUE(fs::is_directory(store.root() / name)) << name;
    // The photos' derived files are private to the owner: no group or other bits may be set,
    // whatever the umask of the process running the test.
    EXPECT_EQ(mode_of(store.root() / name), 0700) << name;
  }
  EXPECT_EQ(mode_of(store.db_path()), 0600);

  // A separate connection reads what is in the file, independent of anything the store object
  // holds in memory.
  Connection db(store.db_path());
  // The comparison includes the order. The last three names are the columns the first release
  // lacked; SQLite appends added columns at the end, so a new catalog must list them last to agree
  // with a migrated one.
  const std::vector<std::string> photos = {"id",
                                           "library_id",
                                           "relative_path",
                                           "photo",
                                           "source_hashes",
                                           "fingerprint",
                                           "status",
                                           "stage",
                                           "operation_id",
                                           "continuation",
                                           "first_result",
                                           "result",
                                           "edits",
                                           "stage_responses",
                                           "error",
                                           "active",
                                           "revision",
                                           "created",
                                           "updated",
                                           "processing_mode",
                                           "credit_quote_units",
                                           "pricing_version"};
  EXPECT_EQ(db.columns("photos"), photos);
  EXPECT_EQ(db.columns("libraries"), (std::vector<std::string>{"id", "root", "name", "created"}));
  EXPECT_EQ(db.columns("plans"),
            (std::vector<std::string>{"id", "digest", "plan", "status", "outcome", "created"}));
  EXPECT_EQ(db.columns("events"), (std::vector<std::string>{"id", "kind", "detail", "created"}));
  // The first release had ten columns here; coverage is the eleventh and, being added later, the
  // last.
  EXPECT_EQ(db.columns("perfect_shots").back(), "coverage");
  EXPECT_EQ(db.columns("perfect_shots").size(), 11u);
  EXPECT_EQ(db.columns("photo_marks"),
            (std::vector<std::string>{"photo_id", "flag", "rating", "label", "marked"}));
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                      "name = 'photos_library'"),
            1);
  // Write-ahead logging is recorded in the database file, so a connection that did not ask for it
  // still reports it.
  Statement mode = db.query("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.text(0), "wal");

  // A second open changes nothing.
  auto schema = [&] {
    // Joins every stored definition in name order, so that any table or index added, dropped or
    // redefined by the second open changes the string.
    std::string all;
    Statement rows = db.query("SELECT sql FROM sqlite_master ORDER BY name");
    while (rows.step()) all += rows.text(0) + ";";
    return all;
  };
  std::string before = schema();
  // The first store is still alive here, so this also covers two stores open on one workspace.
  Store again(workspace);
  EXPECT_EQ(schema(), before);
}

// Photos left as "working" belong to a process that has ended, so opening the catalog puts them
// back in the queue. The rows are chosen to show what that step changes and what it must leave
// alone.
TEST(Store, MigratesOlderCatalogAndRequeuesWorkingPhotos) {
  TempFolder temp;
  {
    // The layout of the first release: no pricing columns, no coverage.
    Connection db(temp / "library.sqlite3");
    db.execute(R"sql(
      CREATE TABLE libraries (id TEXT PRIMARY KEY, root TEXT NOT NULL UNIQUE,
        name TEXT NOT NULL, created TEXT NOT NULL);
      CREATE TABLE photos (id TEXT PRIMARY KEY, library_id TEXT NOT NULL,
        relative_path TEXT NOT NULL, photo TEXT NOT NULL, source_hashes TEXT NOT NULL,
        fingerprint TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'ready',
        stage TEXT NOT NULL DEFAULT 'first', operation_id TEXT, continuation TEXT,
        first_result TEXT, result TEXT, edits TEXT NOT NULL DEFAULT '{}',
        stage_responses TEXT NOT NULL DEFAULT '{}', error TEXT NOT NULL DEFAULT '',
        active INTEGER NOT NULL DEFAULT 1, revision INTEGER NOT NULL DEFAULT 0,
        created TEXT NOT NULL, updated TEXT NOT NULL,
        FOREIGN KEY (library_id) REFERENCES libraries(id));
      CREATE TABLE perfect_shots (library_id TEXT PRIMARY KEY, version INTEGER NOT NULL,
        percentage INTEGER NOT NULL, catalog_digest TEXT NOT NULL, shortlist TEXT NOT NULL,
        denominator INTEGER NOT NULL, eligible INTEGER NOT NULL,
        missing_quality INTEGER NOT NULL, created TEXT NOT NULL, updated TEXT NOT NULL);
      CREATE TABLE photo_signatures (photo_id TEXT PRIMARY KEY, fingerprint TEXT NOT NULL,
        signature INTEGER NOT NULL);
    )sql");
    add_library(db, "lib", "2024-01-01T00:00:00+00:00");
    // The distinct time and the revision 7 set below make it visible if requeuing rewrites either
    // of them.
    add_photo(db, "a", "lib", "working", 1, "2024-01-02T00:00:00.000002+00:00");
    // An inactive photo is requeued as well, so the step may not filter on active.
    add_photo(db, "b", "lib", "working", 0, "2024-01-02T00:00:00.000001+00:00");
    add_photo(db, "c", "lib", "complete");
    db.run("UPDATE photos SET revision = 7 WHERE id = 'a'");
    db.run("INSERT INTO perfect_shots VALUES ('lib', 1, 10, 'd', '[]', 0, 0, 0, 'c', 'u')");
    // Three values are enough because this older table has no hash_version column yet.
    db.run("INSERT INTO photo_signatures VALUES ('c', 'f', 7)");
  }
  Store store(temp.path());
  store.connection([](Connection& db) {
    EXPECT_EQ(db.columns("photos").back(), "pricing_version");
    // Selecting every column and reading by name shows that the migration filled the new columns
    // in rows that already existed, not just in later inserts.
    Statement rows = db.query("SELECT * FROM photos ORDER BY id");
    std::vector<std::string> statuses;
    while (rows.step()) {
      statuses.push_back(rows.text("status"));
      EXPECT_EQ(rows.text("processing_mode"), "standard");
      EXPECT_EQ(rows.integer("credit_quote_units"), 2);
      EXPECT_EQ(rows.integer("pricing_version"), 0);
    }
    // In id order: a and b went from working to queued, while the finished c kept its status.
    EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "queued", "complete"}));
    Statement a = db.query("SELECT updated, revision FROM photos WHERE id = 'a'");
    ASSERT_TRUE(a.step());
    // Requeuing is not an edit of the photo, so its time and its revision stay as they were.
    EXPECT_EQ(a.text("updated"), "2024-01-02T00:00:00.000002+00:00");
    EXPECT_EQ(a.integer("revision"), 7);
    Statement shortlist = db.query("SELECT coverage FROM perfect_shots");
    ASSERT_TRUE(shortlist.step());
    // A shortlist saved before coverage existed reads as an empty object, so readers need no
    // special case for null.
    EXPECT_EQ(shortlist.json("coverage"), Json::object());
    EXPECT_EQ(db.columns("photo_marks").size(), 5u);
    // Signatures kept before the hash carried a version are taken for none and made again.
    EXPECT_EQ(db.scalar("SELECT hash_version FROM photo_signatures WHERE photo_id = 'c'"), 0);
  });
  // The old catalog had no marks table and c has no row in the new one; a photo without a row
  // counts as unflagged.
  EXPECT_EQ(store.photo("c").marks.flag, "none");
}

TEST(Store, RefusesACatalogFromANewerProgramAndLeavesItUntouched) {
  TempFolder temp;
  { Store store(temp.path()); }
  {
    Connection db(temp / "library.sqlite3");
    {
      // The inner block ends this statement before the journal mode is changed below, since SQLite
      // cannot leave write-ahead logging while a read is still open.
      Statement version = db.query("PRAGMA user_version");
      ASSERT_TRUE(version.step());
      EXPECT_EQ(version.integer(0), CATALOG_VERSION);
    }
    db.execute("PRAGMA user_version = " + std::to_string(CATALOG_VERSION + 1));
    // Leaving write-ahead logging folds the log into the main file and removes it. The whole
    // catalog is then one file whose bytes can be compared, and a "-wal" file found afterwards can
    // only come from the refused open.
    db.execute("PRAGMA journal_mode = DELETE");
  }
  const std::string before = testing_support::read_file(temp / "library.sqlite3");
  EXPECT_EQ(refusal([&] { Store newer(temp.path()); }),
            "This library was saved by a newer version of the companion. Update the companion "
            "to open it: " +
                (temp / "library.sqlite3").string());
  EXPECT_EQ(testing_support::read_file(temp / "library.sqlite3"), before);
  EXPECT_FALSE(std::filesystem::exists(temp / "library.sqlite3-wal"));
}

// The damage has to be found before anything is written, so that the user still has the same bytes
// to restore or recover from.
TEST(Store, RefusesADamagedCatalogAndLeavesItUntouched) {
  TempFolder temp;
  const std::filesystem::path file = temp / "library.sqlite3";
  {
    Store store(temp.path());
    // 400 details of 200 bytes make at least 80,000 bytes, more than the 65,536 (16 pages of 4096)
    // asserted below, so the middle of the file lies well past the header.
    for (int i = 0; i < 400; ++i) {
      store.connection([&](Connection& db) {
        db.run("INSERT INTO events (kind, detail, created) VALUES (?, ?, ?)", "note",
               std::string(200, 'x'), "2024-01-01T00:00:00+00:00");
      });
    }
  }
  {
    Connection db(file);
    db.execute("PRAGMA journal_mode = DELETE");
  }
  // Pages in the middle of the file, not its header, are overwritten.
  std::string bytes = testing_support::read_file(file);
  ASSERT_GT(bytes.size(), 16u * 4096);
  // The integer division rounds the middle down to the start of a page: with 25 pages, 102,400 / 2
  // / 4096 is 12, so writing starts at byte 49,152. Three pages are replaced by as many bytes, so
  // the file size gives no hint of the damage.
  bytes.replace(bytes.size() / 2 / 4096 * 4096, 3 * 4096, 3 * 4096, '\xA5');
  testing_support::write_file(file, bytes);
  EXPECT_EQ(refusal([&] { Store damaged(temp.path()); }),
            "The library catalog is damaged, so it was left untouched: " + file.string() +
                ". Restore it from a backup, or move it away to start a new library.");
  EXPECT_EQ(testing_support::read_file(file), bytes);
  EXPECT_FALSE(std::filesystem::exists(temp / "library.sqlite3-wal"));
}

TEST(Store, AFullDiskSaysSo) {
  TempFolder temp;
  Connection db(temp / "full.sqlite3");
  db.execute("CREATE TABLE notes (text TEXT)");
  // The engine's page cap stands in for the disk: both fail writes as "full".
  db.execute("PRAGMA max_page_count = 3");
  // With SQLite's default 4096-byte pages, three pages hold 12,288 bytes, so a text of 20,000
  // cannot fit.
  const std::string big(20000, 'x');
  // Both ways of writing, a statement with bound values and plain SQL text, must turn the engine's
  // error into the same type.
  EXPECT_THROW(db.run("INSERT INTO notes VALUES (?)", big), DiskFullError);
  EXPECT_THROW(db.execute("INSERT INTO notes VALUES ('" + big + "')"), DiskFullError);
}

TEST(Store, SweepsTemporaryFilesLeftByAnEndedProcess) {
  TempFolder temp;
  { Store store(temp.path()); }
  // Names with a leading dot and a ".tmp" ending mark unfinished files; both cache folders are
  // covered.
  const std::vector<std::filesystem::path> left = {temp / "thumbnails" / ".abc.140.tmp",
                                                   temp / "previews" / ".abc.140.tmp"};
  for (const auto& path : left) testing_support::write_file(path, "partial");
  // A finished preview beside them shows that the sweep selects by name and does not empty the
  // folder.
  testing_support::write_file(temp / "previews" / "abc.jpg", "kept");
  Store store(temp.path());
  for (const auto& path : left) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::exists(temp / "previews" / "abc.jpg"));
}

// All the failing uses insert the same library id, so a row left by one would collide in the next.
// The count at the end then shows that neither table kept anything.
TEST(Store, FailedUseLeavesNothingApplied) {
  TempFolder temp;
  Store store(temp.path());
  // A failure of the caller after a write.
  EXPECT_THROW(store.connection([](Connection& db) {
    add_library(db, "lib", "t");
    throw std::runtime_error("caller failed");
  }),
               std::runtime_error);
  // A failure of the engine in the middle of a multi-statement use.
  EXPECT_THROW(store.connection([](Connection& db) {
    add_library(db, "lib", "t");
    add_photo(db, "p", "missing-library", "ready");  // foreign key refused
  }),
               DatabaseError);
  // NaN is refused before it reaches the database, and rolls back the same way.
  EXPECT_THROW(store.connection([](Connection& db) {
    add_library(db, "lib", "t");
    db.run("INSERT INTO events (kind, detail, created) VALUES ('k', ?, 't')",
           Json{{"x", std::nan("")}});
  }),
               ValidationError);
  // Counts cannot be negative, so a sum of 0 proves that both tables are empty.
  EXPECT_EQ(store.connection([](Connection& db) {
    return *db.scalar("SELECT COUNT(*) FROM libraries") + *db.scalar("SELECT COUNT(*) FROM events");
  }),
            0);

  // Nested uses on one thread are allowed while the outer one has not written.
  int64_t nested = store.connection([&](Connection&) {
    // The value returned by the inner callable passes out through both uses.
    return store.connection([](Connection& db) { return *db.scalar("SELECT 41 + 1"); });
  });
  EXPECT_EQ(nested, 42);
}

// Links are refused at each place where the store would write: the workspace itself, a folder
// inside it and the database file. Each has its own message, so the exception is caught and its
// text compared.
TEST(Store, RefusesLinksInTheWorkspace) {
  TempFolder temp;
  fs::create_directory(temp / "real");
  fs::create_directory_symlink(temp / "real", temp / "link");
  try {
    Store store(temp / "link");
    FAIL() << "a linked workspace was opened";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "Workspace cannot be a symbolic link.");
  }

  fs::create_directory(temp / "elsewhere");
  fs::create_directory(temp / "with-link");
  // The target is an existing, ordinary folder, so a check that follows links would find nothing
  // unusual.
  fs::create_directory_symlink(temp / "elsewhere", temp / "with-link" / "previews");
  try {
    Store store(temp / "with-link");
    FAIL() << "a workspace with a linked previews folder was opened";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "Workspace contains a symbolic link.");
  }

  fs::create_directory(temp / "db-link");
  // The target does not exist. Opening the database through the link would create it, which is
  // what the check after this block looks for.
  fs::create_symlink(temp / "elsewhere" / "other.sqlite3", temp / "db-link" / "library.sqlite3");
  try {
    Store store(temp / "db-link");
    FAIL() << "a linked catalog was opened";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "Workspace database cannot be a symbolic link.");
  }
  EXPECT_FALSE(fs::exists(temp / "elsewhere" / "other.sqlite3"));

  // The root of the file system is refused with a different error type from the links.
  EXPECT_THROW(Store("/"), FileSafetyError);

  // A workspace inside a linked parent folder is used under its resolved path.
  Store inside(temp / "link" / "workspace");
  // Only the last part of the given path may not be a link. Here "link" is a parent, so the
  // workspace is created under "real" and reported there.
  EXPECT_EQ(inside.root(), fs::canonical(temp / "real" / "workspace"));
}

TEST(Store, UnpackDecodesColumnsAndLaysEditsOverTheResult) {
  TempFolder temp;
  Store store(temp.path());
  auto rows = store.connection([](Connection& db) {
    add_library(db, "lib", "t");
    add_photo(db, "plain", "lib", "ready");
    add_photo(db, "edited", "lib", "complete");
    // The edits share one key with the result and add one of their own, so both overriding and
    // adding are covered.
    db.run("UPDATE photos SET result = ?, edits = ?, operation_id = 'op' WHERE id = 'edited'",
           Json{{"focus", "sharp"}, {"description", "A dog"}, {"score", 0.5}},
           Json{{"focus", "missed_focus"}, {"edited_at", "t2"}});
    std::vector<PhotoRow> found;
    // PHOTO_SELECT also brings in the library's root and name, and can be extended with an ORDER
    // BY. Sorted by id, "edited" comes before "plain".
    Statement select = db.query(std::string(PHOTO_SELECT) + " ORDER BY photos.id");
    while (select.step()) found.push_back(unpack(select));
    return found;
  });
  ASSERT_EQ(rows.size(), 2u);
  const PhotoRow& edited = rows[0];
  EXPECT_EQ(edited.operation_id, "op");
  EXPECT_EQ(edited.root, "/photos/lib");
  EXPECT_EQ(edited.library_name, "Folder lib");
  // The focus comes from the edits, the description and score from the result, and edited_at
  // exists only in the edits.
  EXPECT_EQ(edited.effective, (Json{{"focus", "missed_focus"},
                                    {"description", "A dog"},
                                    {"score", 0.5},
                                    {"edited_at", "t2"}}));
  const PhotoRow& plain = rows[1];
  EXPECT_EQ(plain.edits, Json::object());
  // A NULL column decodes to a null value, but edits defaults to an empty object, and the
  // effective result is an object even without a review.
  EXPECT_TRUE(plain.result.is_null());
  EXPECT_TRUE(plain.first_result.is_null());
  EXPECT_EQ(plain.effective, Json::object());
  EXPECT_FALSE(plain.operation_id.has_value());
  EXPECT_EQ(plain.processing_mode, "standard");
  EXPECT_EQ(plain.credit_quote_units, 2);
}

TEST(Store, LibrariesCountsAndEvents) {
  TempFolder temp;
  Store store(temp.path());
  // An empty catalog gives an empty object and an empty array, not null.
  EXPECT_EQ(store.counts(), OrderedJson::object());
  EXPECT_EQ(store.libraries(), OrderedJson::array());
  // Photos 3 and 4 are inactive, and 4 is the only photo of "new", so that library must still be
  // listed with zero counts.
  store.connection([](Connection& db) {
    add_library(db, "old", "2024-01-01T00:00:00+00:00");
    add_library(db, "new", "2024-02-01T00:00:00+00:00");
    add_photo(db, "1", "old", "complete");
    add_photo(db, "2", "old", "ready");
    add_photo(db, "3", "old", "complete", 0);
    add_photo(db, "4", "new", "ready", 0);
  });
  OrderedJson libraries = store.libraries();
  ASSERT_EQ(libraries.size(), 2u);
  // The newest library comes first. Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(libraries[0].dump(),
            R"({"id":"new","root":"/photos/new","name":"Folder new",)"
            R"("created":"2024-02-01T00:00:00+00:00","photos":0,"reviewed":0})");
  // Of the three photos in "old" the inactive one is left out: 1 and 2 count, and only 1 is
  // complete.
  EXPECT_EQ(libraries[1]["photos"], 2);
  EXPECT_EQ(libraries[1]["reviewed"], 1);
  EXPECT_EQ(store.counts(), (OrderedJson{{"complete", 1}, {"ready", 1}}));

  // 32 events are written but the list stops at the 30 newest, so it runs from n = 31 down to n =
  // 2.
  for (int i = 0; i < 32; ++i) store.event("scan", Json{{"n", i}});
  OrderedJson events = store.recent_events();
  ASSERT_EQ(events.size(), 30u);
  EXPECT_EQ(events[0]["kind"], "scan");
  EXPECT_EQ(events[0]["detail"], (OrderedJson{{"n", 31}}));
  EXPECT_EQ(events[29]["detail"]["n"], 2);
  EXPECT_GT(events[0]["id"].get<int64_t>(), events[1]["id"].get<int64_t>());
  EXPECT_EQ(std::vector<std::string>({"id", "kind", "detail", "created"}), [&] {
    std::vector<std::string> keys;
    for (const auto& item : events[0].items()) keys.push_back(item.key());
    return keys;
  }());

  // An event about a photo names it by its path; one about an unknown photo does not.
  store.event("review_complete", Json{{"photo_id", "2"}});
  store.event("review_error", Json{{"photo_id", "gone"}});
  events = store.recent_events();
  EXPECT_FALSE(events[0].contains("relative_path"));
  EXPECT_EQ(events[1]["relative_path"], "2.jpg");
  // The two review events push out n = 2 and n = 3: the list now holds them and 28 scans, 31 down
  // to 4.
  EXPECT_EQ(events[29]["detail"]["n"], 4);
}

TEST(Store, RevisionMovesWithEveryCommittedChangeAndKeptCountsFollowIt) {
  TempFolder temp;
  Store store(temp.path());
  store.connection([](Connection& db) {
    add_library(db, "lib", "t");
    add_photo(db, "1", "lib", "ready");
  });
  EXPECT_EQ(store.counts(), (OrderedJson{{"ready", 1}}));  // read once, so it is kept

  // The cases run in order on one store and build on each other: the delete removes the event
  // inserted just before it, and the final counts rely on the update that completed photo 1.
  struct Case {
    const char* what;
    std::function<void()> use;
    bool moves;
  };
  const Case cases[] = {
      {"reads",
       [&] {
         store.photos();
         store.libraries();
         store.recent_events();
       },
       false},
      {"an update of an unknown photo",
       [&] {
         // The statement runs but matches no row, and that must not count as a change.
         store.update("nope", {{"error", "x"}});
       },
       false},
      {"a use that fails after writing",
       [&] {
         // The insert takes place inside the use and is then rolled back, so the revision must
         // follow commits, not statements.
         EXPECT_THROW(store.connection([](Connection& db) {
           add_photo(db, "2", "lib", "ready");
           throw ValidationError("no");
         }),
                      ValidationError);
       },
       false},
      {"an update",
       [&] {
         store.update("1", {{"status", "complete"}});
       },
       true},
      {"an insert in another table", [&] { store.event("scan", Json::object()); }, true},
      {"a delete", [&] { store.connection([](Connection& db) { db.run("DELETE FROM events"); }); },
       true},
      {"a write by another program",
       [&] { Connection(store.db_path()).run("UPDATE photos SET error = 'x'"); }, true},
  };
  for (const Case& c : cases) {
    // Taken afresh for each case; only whether the number grows is checked, not by how much.
    const int64_t before = store.revision();
    c.use();
    EXPECT_EQ(store.revision() > before, c.moves) << c.what;
  }
  // The kept counts and libraries give way to the writes.
  EXPECT_EQ(store.counts(), (OrderedJson{{"complete", 1}}));
  EXPECT_EQ(store.libraries()[0]["reviewed"], 1);
}

}  // namespace
}  // namespace companion
