/*
 * Restores saved reviews from a file of JSON lines in two passes over the data. import_results
 * loads the file, indexes the library's photos by relative path and hands each line that is not
 * blank to examine, which gives back either the fields to write or a reason for refusal. Once the
 * last line has been checked, the second pass writes the accepted photos one at a time, on
 * condition that their status has not moved since the first pass. Refusals from both passes share
 * one skipped list.
 */
#include "companion/transfer/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <variant>

#include "companion/catalog/local_edits.h"
#include "companion/core/errors.h"
#include "companion/files/files.h"
#include "companion/protocol/assessment.h"
#include "vantrel/file_read.h"
#include "vantrel/paths.h"
#include "vantrel/text.h"

namespace companion {
namespace {

namespace fs = std::filesystem;

// A JSON parse error quotes text from the input, so the length of a reason can depend on the file.
constexpr size_t MAX_REASON_CHARACTERS = 300;

[[noreturn]] void unusable_file() {
  throw ValidationError("Choose an Ombriel reviews.jsonl file under 32 MB.");
}

// The file's bytes, opened without following a link and bounded before and while reading.
std::string read_import_file(std::string_view path_value) {
  const fs::path path = vantrel::expand_absolute(fs::path(std::string(path_value)));
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer, so that the
  // S_ISREG test below can refuse it.
  const vantrel::FileHandle file(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat info;
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<uint64_t>(info.st_size) > MAX_IMPORT_BYTES) {
    unusable_file();
  }
  std::string bytes = vantrel::read_up_to(file.get(), MAX_IMPORT_BYTES, path);
  // The file can grow between fstat and the read, so the length that was really read is tested
  // too.
  if (bytes.size() > MAX_IMPORT_BYTES) unusable_file();
  return bytes;
}

bool blank(std::string_view line) { return vantrel::trim_whitespace(line).empty(); }

bool present(const Json& line, const char* name) {
  const auto found = line.find(name);
  return found != line.end() && vantrel::truthy(*found);
}

// A photo accepted for writing, with the status it was checked in.
struct Accepted {
  std::string id;
  PhotoStatus status;
  Json fields;
};

// The fields to write for one line, or the refusal's message.
std::variant<Accepted, std::string> examine(std::string_view text,
                                            const std::map<std::string, const PhotoRow*>& lookup,
                                            const std::set<std::string>& accepted_ids) {
  Json line;
  try {
    line = Json::parse(text);
  } catch (const Json::parse_error& error) {
    // The library's message starts with a bracketed exception name; only the text after the first
    // "] " is kept, so "[name] parse error" becomes "parse error".
    std::string message = error.what();
    const size_t bracket = message.find("] ");
    return bracket == std::string::npos ? message : message.substr(bracket + 2);
  }
  if (!line.is_object()) return std::string("Each line must hold one JSON object.");
  const auto path = line.find("relative_path");
  // A missing or non-string relative_path ends at lookup.end(), just like a path the library does
  // not have.
  const auto found = path != line.end() && path->is_string() ? lookup.find(path->get<std::string>())
                                                             : lookup.end();
  if (found == lookup.end()) return std::string("Photo path is not in this folder.");
  const PhotoRow& row = *found->second;
  // Tested ahead of change_allowed, so a reviewed photo gets this message and not the one about
  // the queue.
  if (row.status == PhotoStatus::kComplete) {
    return std::string("This photo already has a saved review.");
  }
  if (!change_allowed(StatusChange::kImport, row.status, PhotoStatus::kComplete)) {
    return std::string(
        "This photo is queued for review. Pause and clear the queue before importing it.");
  }
  // The set holds accepted photos only: when the first line for a photo is refused, a later line
  // for it can still be taken.
  if (accepted_ids.contains(row.id)) {
    return std::string("This photo appears more than once in the import file.");
  }
  // Compares the line with the catalog before any source file is hashed. A missing source_sha256
  // is compared as null.
  if (line.value("source_sha256", Json()) != row.source_hashes) {
    return std::string("Source checksums do not match.");
  }
  try {
    if (Json(source_hashes(row.root, row.photo.get<vantrel::InventoryRecord>())) !=
        row.source_hashes) {
      return std::string("Source checksums do not match.");
    }
    const Json result = validate_result(present(line, "result") ? line["result"] : Json::object());
    // Without an initial result, the validated result also serves as the first one.
    const Json first =
        present(line, "initial_result") ? validate_result(line["initial_result"]) : result;
    Json edits = Json::object();
    if (present(line, "edits")) {
      if (!line["edits"].is_object()) return std::string("Saved local edits must be an object.");
      // The edits are validated as applied to the result, not on their own.
      edits = validated_edits(effective_of(result, line["edits"]));
    }
    // Carries the status seen now, which import_results later hands to store.update as the
    // condition for writing.
    return Accepted{row.id, row.status,
                    Json{{"result", result},
                         {"first_result", first},
                         {"edits", edits},
                         {"status", status_name(PhotoStatus::kComplete)},
                         {"error", ""}}};
  } catch (const ValidationError& error) {
    return std::string(error.what());
  }
}

}  // namespace

OrderedJson import_results(Store& store, std::string_view library_id, std::string_view path_value) {
  const std::string bytes = read_import_file(path_value);
  const std::vector<PhotoRow> rows = store.photos(library_id);
  if (rows.empty()) {
    throw ValidationError("Choose the matching photo folder before importing saved results.");
  }
  // The map points into rows, which must stay alive and unchanged while it is used. If two rows
  // share a relative path, emplace keeps the first.
  std::map<std::string, const PhotoRow*> lookup;
  for (const PhotoRow& row : rows) lookup.emplace(row.relative_path, &row);

  std::string_view text = bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<Accepted> accepted;
  std::set<std::string> accepted_ids;
  OrderedJson skipped = OrderedJson::array();
  const std::vector<std::string_view> lines = vantrel::unicode_lines(text);
  // Runs parallel to accepted: line_numbers[i] is the line that accepted[i] came from, so both
  // must grow together.
  std::vector<size_t> line_numbers;
  for (size_t index = 0; index < lines.size(); ++index) {
    if (blank(lines[index])) continue;
    auto outcome = examine(lines[index], lookup, accepted_ids);
    if (auto* reason = std::get_if<std::string>(&outcome)) {
      skipped.push_back(
          OrderedJson{{"line", index + 1},
                      {"reason", vantrel::first_characters(*reason, MAX_REASON_CHARACTERS)}});
      continue;
    }
    // The id is copied before the next statement moves the whole record away.
    accepted_ids.insert(std::get<Accepted>(outcome).id);
    accepted.push_back(std::move(std::get<Accepted>(outcome)));
    line_numbers.push_back(index + 1);
  }
  int64_t imported = 0;
  for (size_t i = 0; i < accepted.size(); ++i) {
    // A photo queued or reviewed since it was checked keeps what it has now.
    if (store.update(accepted[i].id, accepted[i].fields, accepted[i].status)) {
      ++imported;
    } else {
      // Added after the refusals of the first pass, so the list is not necessarily in line order.
      skipped.push_back(OrderedJson{{"line", line_numbers[i]},
                                    {"reason", "This photo changed during the import."}});
    }
  }
  // Recorded even when nothing was imported; it stores the number of skipped lines, not their
  // reasons.
  store.event(
      "results_imported",
      Json{{"library_id", library_id}, {"imported", imported}, {"skipped", skipped.size()}});
  return OrderedJson{{"imported", imported}, {"skipped", std::move(skipped)}};
}

}  // namespace companion
