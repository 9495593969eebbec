// A thin RAII layer over SQLite's C API: one open database (`Connection`) and one prepared
// statement (`Statement`). Every catalog operation talks to SQLite through these two types,
// always inside a catalog use (`Store::connection`), never directly.
//
// Typical use:
//
//   int64_t changed = db.run("UPDATE photos SET status = ? WHERE id = ?", "queued", id);
//
//   Statement rows = db.query("SELECT id, edits FROM photos WHERE library_id = ?", library);
//   while (rows.step()) {
//     std::string id = rows.text("id");
//     Json edits = rows.json("edits");
//   }
//
// Parameters bind positionally ("?") from C++ values: integers, doubles, bool, text,
// std::nullptr_t or std::nullopt for NULL, std::optional<T> (NULL when empty), and Json, which
// is written as canonical JSON text (`json_text`, so NaN is refused with a ValidationError).
//
// Errors: every failure of the engine throws DatabaseError, which is deliberately not a
// ValidationError (the local API answers it with the generic 500 message).
//
// Thread-safety: neither type is thread-safe; a connection is used by the one thread that holds
// the catalog lock.
#ifndef COMPANION_CATALOG_DATABASE_H_
#define COMPANION_CATALOG_DATABASE_H_

#include <sqlite3.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/json_text.h"

namespace companion {

using vantrel::Json;

// A failure reported by the database engine (busy past the timeout, constraint, I/O, misuse).
// `code` is SQLite's extended result code. A full disk is thrown as DiskFullError instead
// (companion/core/errors.h), since the user must act on it.
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(const std::string& message, int code) : std::runtime_error(message), code(code) {}
  int code;
};

// One prepared statement. Move-only; finalized on destruction.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);  // throws DatabaseError on a syntax error
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter `index` (1-based). Returns *this so binds can be chained.
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::nullopt_t) { return bind(index, nullptr); }
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, double value);
  template <std::integral T>  // every integer type and bool, stored as a 64-bit integer
  Statement& bind(int index, T value) {
    return bind(index, static_cast<int64_t>(value));
  }
  template <std::floating_point T>
  Statement& bind(int index, T value) {
    return bind(index, static_cast<double>(value));
  }
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const Json& value);  // canonical JSON text
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }

  // Binds every argument in order, starting at parameter 1.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int index = 1;
    (bind(index++, args), ...);
    return *this;
  }

  // Runs the statement to its next row: true when a row is ready to read, false when done.
  // Throws DatabaseError on failure.
  bool step();
  // Runs the statement to completion, ignoring rows.
  void finish();
  // Makes the statement runnable again with new bindings (bindings are cleared).
  void reset();

  // Column access for the current row, by result-column name (an "AS" alias counts).
  // Throws std::logic_error when the result has no such column.
  bool has_column(std::string_view name) const;
  bool is_null(std::string_view name) const;
  std::string text(std::string_view name) const;  // NULL reads as ""
  std::optional<std::string> optional_text(std::string_view name) const;
  int64_t integer(std::string_view name) const;  // NULL reads as 0
  double real(std::string_view name) const;      // NULL reads as 0.0
  // Decodes a JSON column; NULL or empty text decodes to null. Throws DatabaseError for text
  // that is not JSON (a corrupted catalog), never a ValidationError.
  Json json(std::string_view name) const;

  // The same, by 0-based result-column position.
  int column(std::string_view name) const;
  int column_count() const { return static_cast<int>(names_.size()); }
  std::string text(int column) const;
  int64_t integer(int column) const;

  sqlite3_stmt* handle() const { return statement_; }

 private:
  void check(int code) const;

  sqlite3_stmt* statement_ = nullptr;
  std::vector<std::string> names_;
};

// One open database with foreign keys on and a busy timeout. Move-only; closed on destruction
// (an open transaction is then rolled back by the engine).
class Connection {
 public:
  // Opens (creating when missing) the database file at `path`; refuses a path whose last
  // component is a symbolic link. Throws DatabaseError.
  explicit Connection(const std::filesystem::path& path,
                      std::chrono::milliseconds busy_timeout = std::chrono::seconds(30));
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements without parameters (schema, pragmas, BEGIN/COMMIT).
  void execute(std::string_view sql);

  // Prepares `sql` and binds `args`; read rows with step() and the column accessors.
  template <typename... Args>
  Statement query(std::string_view sql, const Args&... args) {
    Statement statement(db_, sql);
    statement.bind_all(args...);
    return statement;
  }

  // Runs one statement with `args` to completion; returns the number of rows it changed.
  template <typename... Args>
  int64_t run(std::string_view sql, const Args&... args) {
    query(sql, args...).finish();
    return changes();
  }

  // The first column of the first row of a query, or nullopt when it yields no row or NULL.
  template <typename... Args>
  std::optional<int64_t> scalar(std::string_view sql, const Args&... args) {
    Statement statement = query(sql, args...);
    if (!statement.step() || sqlite3_column_type(statement.handle(), 0) == SQLITE_NULL) {
      return std::nullopt;
    }
    return statement.integer(0);
  }

  // The same for a text column.
  template <typename... Args>
  std::optional<std::string> text_scalar(std::string_view sql, const Args&... args) {
    Statement statement = query(sql, args...);
    if (!statement.step() || sqlite3_column_type(statement.handle(), 0) == SQLITE_NULL) {
      return std::nullopt;
    }
    return statement.text(0);
  }

  // The column names of `table`, in physical order (empty when the table does not exist).
  std::vector<std::string> columns(std::string_view table);

  int64_t changes() const;
  int64_t last_insert_rowid() const;
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace companion

#endif  // COMPANION_CATALOG_DATABASE_H_
