/*
 * Wraps SQLite's C handles so that result codes become exceptions and each handle has one owner. A
 * `Connection` prepares a `Statement`, which is bound, stepped row by row and read by column name
 * or position. Engine failures in statements go through `fail`, which separates a full disk from
 * other errors. Column values belong to the current row, so they are read between one `step` and
 * the next.
 */
#include "companion/catalog/database.h"

#include <utility>

#include "companion/core/errors.h"

namespace companion {
namespace {

// The low byte of an extended code is its primary code: 266 (a read error) masks to 10, the
// general I/O error. The mask therefore recognizes a full disk whether or not extended codes are
// on. The message is read from the connection at once, because a later call on it may replace the
// text.
[[noreturn]] void fail(sqlite3* db, int code) {
  if ((code & 0xff) == SQLITE_FULL) throw DiskFullError();
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw DatabaseError(message ? message : sqlite3_errstr(code),
                      db ? sqlite3_extended_errcode(db) : code);
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) {
  const char* tail = nullptr;
  int code = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement_, &tail);
  if (code != SQLITE_OK) fail(db, code);
  // SQLite reports success with a null statement when the text is empty or only a comment, so this
  // case needs its own check.
  if (statement_ == nullptr) throw DatabaseError("Empty SQL statement.", SQLITE_MISUSE);
  int count = sqlite3_column_count(statement_);
  names_.reserve(count);
  for (int i = 0; i < count; ++i) names_.emplace_back(sqlite3_column_name(statement_, i));
}

// Emptying the source leaves one owner; finalizing the null it keeps does nothing.
Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)), names_(std::move(other.names_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this check, assigning a statement to itself would finalize the handle it is about to
  // keep.
  if (this != &other) {
    sqlite3_finalize(statement_);
    statement_ = std::exchange(other.statement_, nullptr);
    names_ = std::move(other.names_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

void Statement::check(int code) const {
  if (code != SQLITE_OK) fail(sqlite3_db_handle(statement_), code);
}

Statement& Statement::bind(int index, std::nullptr_t) {
  check(sqlite3_bind_null(statement_, index));
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  check(sqlite3_bind_int64(statement_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(statement_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
  // away before the statement runs. The Json overload relies on this, as its text is a temporary.
  check(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, const Json& value) {
  return bind(index, vantrel::json_text(value));
}

bool Statement::step() {
  int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  fail(sqlite3_db_handle(statement_), code);
}

void Statement::finish() {
  while (step()) {
  }
}

// Resetting alone keeps the old bindings, so they are cleared separately and unbound parameters
// read as NULL. The reset's result is ignored because it only repeats a failure that `step` has
// already thrown.
void Statement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

int Statement::column(std::string_view name) const {
  // When two result columns share a name, the leftmost one wins.
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return static_cast<int>(i);
  }
  throw std::logic_error("The query has no column " + std::string(name) + ".");
}

bool Statement::has_column(std::string_view name) const {
  for (const auto& known : names_) {
    if (known == name) return true;
  }
  return false;
}

bool Statement::is_null(std::string_view name) const {
  return sqlite3_column_type(statement_, column(name)) == SQLITE_NULL;
}

std::string Statement::text(int index) const {
  // Fetch the text before its length: this call may convert the value to UTF-8, and the byte count
  // must describe the converted form. Passing the length also keeps any embedded zero bytes.
  const unsigned char* value = sqlite3_column_text(statement_, index);
  if (value == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(value), sqlite3_column_bytes(statement_, index));
}

int64_t Statement::integer(int index) const { return sqlite3_column_int64(statement_, index); }

std::string Statement::text(std::string_view name) const { return text(column(name)); }

std::optional<std::string> Statement::optional_text(std::string_view name) const {
  int index = column(name);
  // The type is checked before the text is fetched, since fetching may convert the value; this
  // keeps NULL apart from an empty string.
  if (sqlite3_column_type(statement_, index) == SQLITE_NULL) return std::nullopt;
  return text(index);
}

int64_t Statement::integer(std::string_view name) const { return integer(column(name)); }

double Statement::real(std::string_view name) const {
  return sqlite3_column_double(statement_, column(name));
}

Json Statement::json(std::string_view name) const {
  std::string value = text(column(name));
  if (value.empty()) return nullptr;
  try {
    return Json::parse(value);
  } catch (const Json::exception& error) {
    throw DatabaseError(
        "The catalog holds unreadable JSON in " + std::string(name) + ": " + error.what(),
        SQLITE_CORRUPT);
  }
}

Connection::Connection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW;
  int code = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (code != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // message is copied first because closing frees it.
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DatabaseError(message + ": " + path.string(), code);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
  // SQLite sets foreign key enforcement per connection. If this fails, the destructor will not run
  // for the half-built object, so the handle is closed here.
  try {
    execute("PRAGMA foreign_keys = ON");
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// With open statements left, `sqlite3_close_v2` delays the real close until the last one is
// finalized.
Connection::~Connection() { sqlite3_close_v2(db_); }

void Connection::execute(std::string_view sql) {
  // `sqlite3_exec` needs a terminating zero, which a string view does not promise.
  std::string text(sql);
  char* message = nullptr;
  int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (code != SQLITE_OK) {
    // Copied before the engine's buffer is freed.
    std::string reason = message ? message : sqlite3_errstr(code);
    sqlite3_free(message);
    if ((code & 0xff) == SQLITE_FULL) throw DiskFullError();
    throw DatabaseError(reason, sqlite3_extended_errcode(db_));
  }
}

std::vector<std::string> Connection::columns(std::string_view table) {
  std::vector<std::string> names;
  Statement info = query("SELECT name FROM pragma_table_info(?)", table);
  while (info.step()) names.push_back(info.text("name"));
  return names;
}

// Counts rows changed directly by the latest completed INSERT, UPDATE or DELETE, leaving out those
// changed by triggers or foreign key actions.
int64_t Connection::changes() const { return sqlite3_changes64(db_); }

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

}  // namespace companion
