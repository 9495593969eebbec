/*
 * Turns a list of reviewed photos into a new folder of exported files and later confirms that such
 * a folder came from a finished export. export_results tests the selection, profile, colours,
 * destination and source hashes before it makes the export folder, then passes the bytes of each
 * file to an ExportFolder, which creates it and collects its path, size and hash. The sidecar
 * copies join the source sidecar's bytes, if there is one, with the assessment built by
 * effective_for_xmp. A state string taken early is compared again under the store's lock just
 * before the manifest is written, and the event recorded after it is what check_finished_export
 * looks for.
 */
#include "companion/transfer/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "companion/catalog/perfect_shots.h"
#include "companion/core/clock.h"
#include "companion/core/errors.h"
#include "companion/files/files.h"
#include "companion/protocol/encoding.h"
#include "companion/search/selection.h"
#include "companion/sidecars/caption_sidecar.h"
#include "vantrel/digest.h"
#include "vantrel/file_read.h"
#include "vantrel/file_write.h"
#include "vantrel/paths.h"
#include "vantrel/text.h"
#include "vantrel/xmp_document.h"
#include "vantrel/xmp_merge.h"

namespace companion {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view APPLICATION = "The Ombriel";
// Compared with case-folded keywords in export_results, so it has to stay in lower case or the
// duplicate test there would stop matching.
constexpr std::string_view TOP_QUALITY_KEYWORD = "top quality";

// Written word for word into each export. It names the other files and describes the profiles and
// rating rules, so a change to those in export_results or sidecar_marks needs a change here too.
constexpr std::string_view READ_ME =
    "The Ombriel - local photo review export\n"
    "\n"
    "reviews.jsonl preserves the first assessment, final assessment, local edits and source "
    "checksums.\n"
    "reviews.csv is a spreadsheet-friendly list. xmp/ keeps the original folder structure.\n"
    "Captions, keywords and focus colors are written only into these exported sidecar copies.\n"
    "Existing ratings, language alternatives and development settings are retained.\n"
    "Separate same-stem photos have separate variant folders with matching stem.xmp names; see "
    "manifest.json.\n"
    "Capture One omits new flat app keywords; Standard includes flat and hierarchical keywords.\n"
    "Chosen focus colors replace labels only in exported copies; your own color labels, star "
    "ratings and rejects (as rating -1) from the workbench win, and other ratings stay "
    "unchanged.\n"
    "Photo-editor support varies. Test sidecar import on a copy of a small photo set first.\n"
    "No camera file or source sidecar was changed by this export.\n";

// The order must match the cells csv_text passes to add_row, twelve in both places. Nothing checks
// this, and a column added to one alone would shift the table.
const char* const CSV_HEADER[] = {"Photo",
                                  "Focus",
                                  "Blur type",
                                  "Caption",
                                  "Keywords",
                                  "Reason",
                                  "Review note",
                                  "Top quality",
                                  "Perfect Shot score",
                                  "Perfect Shot reason",
                                  "Edited locally",
                                  "Source SHA-256"};

// The files of one export folder, each created exclusively through the destination check.
class ExportFolder {
 public:
  explicit ExportFolder(fs::path root) : root_(std::move(root)) {}

  const fs::path& root() const { return root_; }
  const OrderedJson& entries() const { return entries_; }

  // Writes the new file `relative` ("/"-separated), making missing folders (0700) first, and
  // records its entry. Returns the entry.
  const OrderedJson& write(const std::string& relative, std::string_view bytes) {
    // The path is checked before any folder is made, so a refused path leaves nothing behind.
    const fs::path path = check_destination(root_, relative);
    // Passes on the part before the last slash: "xmp/a/b.xmp" gives "xmp/a". A name without a
    // slash, such as "reviews.csv", gives an empty part, for which make_folders returns at once.
    make_folders(root_, relative.substr(
                            0, relative.rfind('/') == std::string::npos ? 0 : relative.rfind('/')));
    // O_EXCL makes an existing file an error instead of overwriting it, and O_NOFOLLOW refuses a
    // link as the last part of the path. Mode 0600 keeps the file to its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw vantrel::os_error(errno, path.string());
    try {
      vantrel::write_all(fd, bytes, path);
    } catch (...) {
      ::close(fd);
      throw;
    }
    // Some file systems report a failed write only on close, so this result counts as well. Either
    // failure throws before the entry is added, which means entries_ lists completed files only.
    if (::close(fd) != 0) throw vantrel::os_error(errno, path.string());
    // Size and hash come from the bytes in memory, not from reading the file back.
    entries_.push_back(OrderedJson{
        {"path", relative}, {"bytes", bytes.size()}, {"sha256", vantrel::sha256_hex(bytes)}});
    // The reference points into a growing array and may dangle after the next write.
    return entries_.back();
  }

  // Creates the folders of `relative` under `base` that are missing, owner-only.
  static void make_folders(const fs::path& base, std::string_view relative) {
    if (relative.empty()) return;
    fs::path current = base;
    // The parameter hides the function of the same name, hence the namespace in front of the call.
    for (const std::string& part : companion::relative(relative)) {
      current /= part;
      // An existing folder is normal here, since many sidecar copies share their parent folders.
      if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
        throw vantrel::os_error(errno, current.string());
      }
    }
  }

 private:
  fs::path root_;
  // Starts as an array, so that it would be written as [] and not null with no files. The order is
  // the order of the writes.
  OrderedJson entries_ = OrderedJson::array();
};

vantrel::InventoryRecord inventory_of(const PhotoRow& row) {
  return row.photo.get<vantrel::InventoryRecord>();
}

// What must stay as it was while an export runs: the library's catalog digest and the
// identity of its Perfect Shot shortlist.
std::string library_state(Store& store, const std::string& library_id) {
  // The joined text is only compared for equality with an earlier one; a change in either half
  // makes it differ.
  return catalog_digest(store, library_id) + perfect_shot_token(store, library_id);
}

// The time is local and exact to the second; the six random hex digits tell apart exports begun
// within the same second.
std::string folder_name(Env& env) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(env.wall_now());
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &local);
  return "Ombriel export " + std::string(text) + "-" + random_uuid_hex().substr(0, 6);
}

// A dot before the last slash belongs to a folder and is ignored: "2024.05/IMG_1" stays whole,
// while "2024.05/IMG_1.jpg" becomes "2024.05/IMG_1". The folder part is kept, so equal names in
// different folders remain different stems.
std::string without_extension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  return dot == std::string::npos || (slash != std::string::npos && dot < slash)
             ? path
             : path.substr(0, dot);
}

std::string file_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Anything but an array gives empty text. An element that isn't a string is written as JSON, so
// ["sky", 3] becomes "sky; 3".
std::string joined(const Json& keywords) {
  std::string text;
  if (!keywords.is_array()) return text;
  for (const Json& keyword : keywords) {
    if (!text.empty()) text += "; ";
    text += keyword.is_string() ? keyword.get<std::string>() : keyword.dump();
  }
  return text;
}

// Quotes a cell only if it holds a comma, a quotation mark or a line break, doubling inner
// quotation marks: a "b" becomes "a ""b""". It runs after csv_cell, so an apostrophe added there
// ends up inside the quotes.
std::string csv_field(const std::string& cell) {
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string csv_text(const std::vector<PhotoRow>& photos, const PhotoIds& top) {
  // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding of non-ASCII
  // captions and names.
  std::string text = "\xEF\xBB\xBF";
  auto add_row = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) text += ',';
      text += csv_field(cells[i]);
    }
    text += "\r\n";
  };
  add_row(std::vector<std::string>(std::begin(CSV_HEADER), std::end(CSV_HEADER)));
  for (const PhotoRow& row : photos) {
    const Json& effective = row.effective;
    const Json quality = effective.value("quality", Json());
    // Gives null for an absent member, which csv_cell turns into an empty cell. The contains test
    // is required because operator[] on a const object must not be used with a missing key.
    auto member = [](const Json& object, const char* name) {
      return object.is_object() && object.contains(name) ? object[name] : Json();
    };
    add_row({csv_cell(row.relative_path), csv_cell(member(effective, "focus")),
             csv_cell(member(effective, "blur_type")), csv_cell(member(effective, "description")),
             csv_cell(joined(member(effective, "keywords"))), csv_cell(member(effective, "reason")),
             csv_cell(member(effective, "review_reason")), csv_cell(top.contains(row.id)),
             csv_cell(member(quality, "score")), csv_cell(member(quality, "reason")),
             csv_cell(!row.edits.empty()), csv_cell(vantrel::json_text(row.source_hashes))});
  }
  return text;
}

// The existing source sidecar's bytes, read through the file facility and bounded.
std::string read_sidecar(const fs::path& root, const std::string& relative) {
  // The size is taken from the open descriptor and not from the path, so it belongs to the same
  // file that is read next. A file of exactly MAX_XMP_BYTES is still accepted.
  const FileHandle file = open_source(root, relative);
  struct stat info;
  if (::fstat(file.get(), &info) != 0) throw vantrel::os_error(errno, relative);
  if (static_cast<uint64_t>(info.st_size) > vantrel::MAX_XMP_BYTES) {
    throw ValidationError("A source XMP file is too large to merge safely.");
  }
  std::string bytes = vantrel::read_up_to(file.get(), vantrel::MAX_XMP_BYTES, relative);
  if (bytes.size() > vantrel::MAX_XMP_BYTES) {
    throw ValidationError("A source XMP file is too large to merge safely.");
  }
  return bytes;
}

// The culling marks as a sidecar carries them (vantrel/xmp_merge.h): a reject as rating -1
// whatever its stars, no rating at all for "none" with no stars, so that a rating set in an
// editor survives, and the label in the capitalised form editors use.
Json sidecar_marks(const PhotoMarks& marks) {
  Json written = Json::object();
  // Tested before the stars, so a reject with four stars is written as -1 and the four is dropped.
  if (marks.flag == "reject") {
    written["rating"] = -1;
  } else if (marks.rating > 0) {
    written["rating"] = marks.rating;
  }
  if (marks.label != "none" && !marks.label.empty()) {
    std::string label = marks.label;
    // The cast is needed because toupper is undefined for negative char values. "red" becomes
    // "Red".
    label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    written["label"] = std::move(label);
  }
  return written;
}

// Keeps the key in the manifest with null as its value when a photo has no source sidecar.
OrderedJson nullable(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson();
}

}  // namespace

// Null edits become an empty object and absent source paths an empty array, so readers of the line
// needn't handle null there. The time is passed in, which lets one export stamp its records alike.
Json record(const PhotoRow& row, bool top_quality, const std::string& exported_at) {
  return Json{{"format_version", 1},
              {"application", APPLICATION},
              {"relative_path", row.relative_path},
              {"source_paths", row.photo.value("source_paths", Json::array())},
              {"source_sha256", row.source_hashes},
              {"result", row.result},
              {"initial_result", row.first_result},
              {"edits", row.edits.is_null() ? Json::object() : row.edits},
              {"effective", row.effective},
              {"top_quality", top_quality},
              {"exported_at", exported_at}};
}

std::string csv_cell(const Json& value) {
  // Empty arrays and objects are let through and appear as JSON text, unlike the other empty
  // values.
  if (!vantrel::truthy(value) && !value.is_array() && !value.is_object()) return "";
  std::string text;
  if (value.is_boolean()) {
    text = "True";
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    text = vantrel::json_text(value);
  }
  // The first character that isn't white space decides, so "  =1+1" gets its apostrophe before the
  // spaces. Numbers are tested as text too: -1 becomes '-1.
  const size_t first = text.find_first_not_of(" \t\r\n\v\f");
  const bool formula = first != std::string::npos &&
                       std::string_view("=+-@").find(text[first]) != std::string_view::npos;
  const bool control = !text.empty() && (text[0] == '\t' || text[0] == '\r' || text[0] == '\n');
  return formula || control ? "'" + text : text;
}

Json effective_for_xmp(const PhotoRow& row) {
  Json result = row.effective.is_object() ? row.effective : Json::object();
  // Counts an absent member, null and a string of white space as missing. Other values, zero and
  // false included, are kept.
  auto missing = [&](const char* name) {
    const auto found = result.find(name);
    return found == result.end() || found->is_null() ||
           (found->is_string() && vantrel::trim_whitespace(found->get<std::string>()).empty());
  };
  if (missing("model")) result["model"] = "Model identity not supplied by service";
  if (missing("prompt_version")) result["prompt_version"] = "companion-api-v1";
  if (missing("assessed_at")) result["assessed_at"] = row.updated;
  // Only absent or null is replaced here; the blank string test used for the text members doesn't
  // apply.
  if (!result.contains("subjects") || result["subjects"].is_null()) {
    result["subjects"] = Json::array();
  }
  if (missing("reason")) result["reason"] = "No explanation was returned.";
  // Taken from the service's result and not from the effective record, so a local change of focus
  // leaves it as it was.
  result["machine_focus"] = row.result.is_object() ? row.result.value("focus", Json()) : Json();
  result["marks"] = sidecar_marks(row.marks);
  if (row.edits.is_object() && !row.edits.empty()) {
    // The decision follows the effective focus: "slightly_soft" and "uncertain" both give
    // "review". The edits are laid over it afterwards, so a "decision" among them would replace
    // the derived one.
    const std::string focus = result.value("focus", "");
    Json override = {{"decision", focus == "sharp"          ? "keep"
                                  : focus == "missed_focus" ? "reject"
                                                            : "review"}};
    override.update(row.edits);
    result["override"] = std::move(override);
  }
  return result;
}

OrderedJson export_results(Store& store, const std::vector<PhotoRow>& photos,
                           std::string_view destination, std::string_view profile,
                           const Json& colors, Env& env) {
  if (photos.empty() || std::any_of(photos.begin(), photos.end(), [](const PhotoRow& row) {
        return row.status != PhotoStatus::kComplete;
      })) {
    throw ValidationError("Choose reviewed photos to export.");
  }
  const std::string& library_id = photos.front().library_id;
  for (const PhotoRow& row : photos) {
    if (row.library_id != library_id) {
      throw ValidationError("Choose one source photo folder at a time for export.");
    }
  }
  if (profile != vantrel::STANDARD_PROFILE && profile != vantrel::CAPTURE_ONE_PROFILE) {
    throw ValidationError("Choose the Capture One or Standard sidecar profile.");
  }
  const FocusColors focus_colors = export_colors(colors);
  const fs::path destination_root = safe_destination_root(destination);
  // Taken before the hashing and writing below, so a catalog or shortlist change during that work
  // shows up in the comparison at the end.
  const std::string state = library_state(store, library_id);

  const fs::path library_root = photos.front().root;
  std::error_code ignored;
  const fs::path canonical_library = fs::weakly_canonical(library_root, ignored);
  for (const PhotoRow& row : photos) {
    if (destination_root == canonical_library ||
        vantrel::is_within(canonical_library, destination_root)) {
      throw ValidationError("Choose an export folder outside your source photo folder.");
    }
    // Hashes the files on disk again and compares them with the hashes stored in the row. Without
    // this, an assessment could be exported for a picture whose content has since changed.
    const SourceHashes hashes = source_hashes(library_root, inventory_of(row));
    if (Json(hashes) != row.source_hashes) {
      throw ValidationError("Photo changed since review. Rescan first: " + row.relative_path);
    }
  }

  const std::string name = folder_name(env);
  const fs::path directory = check_destination(destination_root, name);
  for (fs::path missing = destination_root; !fs::exists(missing); missing = missing.parent_path()) {
    if (missing == missing.parent_path()) break;
  }
  {
    // Missing parents of the destination first, then the export folder itself, exclusively.
    std::vector<fs::path> chain;
    // Walks upwards and inserts at the front, so parents come before their children. If only /a
    // exists and the destination is /a/b/c, the chain is /a/b, then /a/b/c. A root is its own
    // parent, which ends the walk.
    for (fs::path step = destination_root; !fs::exists(step) && step != step.parent_path();
         step = step.parent_path()) {
      chain.insert(chain.begin(), step);
    }
    for (const fs::path& step : chain) {
      // A folder that appeared since the walk is accepted.
      if (::mkdir(step.c_str(), 0700) != 0 && errno != EEXIST) {
        throw vantrel::os_error(errno, step.string());
      }
    }
    // Here an existing folder is an error, because the export must start in a folder it made
    // itself.
    if (::mkdir(directory.c_str(), 0700) != 0) throw vantrel::os_error(errno, directory.string());
  }
  ExportFolder folder(directory);

  // Read once and used for the records, the table and the sidecars, so the three agree on which
  // photos are top quality.
  const PhotoIds top = top_quality_ids(store, std::vector<std::string>{library_id});
  const std::string exported_at = timestamp(env.wall_now());
  std::string lines;
  for (const PhotoRow& row : photos) {
    lines += vantrel::json_text(record(row, top.contains(row.id), exported_at)) + "\n";
  }
  folder.write("reviews.jsonl", lines);
  folder.write("reviews.csv", csv_text(photos, top));

  // A stem shared by several exported photos sends each of their copies to its own variant.
  std::map<std::string, std::set<std::string>> photos_by_stem;
  // Must be complete before the first copy is named. It holds photo ids, not files: X.raw and
  // X.jpg of one photo count once and share X.xmp, while the same two files as separate photos
  // count twice. Folding treats stems that differ only in case as one, as file systems that ignore
  // case do.
  for (const PhotoRow& row : photos) {
    for (const std::string& source : inventory_of(row).source_paths) {
      photos_by_stem[vantrel::case_fold(without_extension(source))].insert(row.id);
    }
  }
  OrderedJson sidecar_entries = OrderedJson::array();
  std::set<std::string> written;
  for (const PhotoRow& row : photos) {
    const vantrel::InventoryRecord inventory = inventory_of(row);
    const std::vector<std::string> existing = sidecars(library_root, inventory);
    for (const std::string& source : inventory.source_paths) {
      const std::string stem = without_extension(source);
      std::string copy = stem + ".xmp";
      // With two photos on the stem "a/X", the copy for a/X.raw goes to "variants/X.raw/a/X.xmp"
      // and the one for a/X.jpg to "variants/X.jpg/a/X.xmp", below "xmp/".
      if (photos_by_stem[vantrel::case_fold(stem)].size() > 1) {
        copy = "variants/" + file_name(source) + "/" + copy;
      }
      // A further source of the same photo usually leads to the same copy. It is skipped, since a
      // second exclusive create would fail, and the manifest names the first source for that copy.
      if (!written.insert(vantrel::case_fold(copy)).second) continue;
      // Declared inside the loop so that nothing carries over from the previous source. All three
      // stay absent when no sidecar matches, and the copy then starts as a new packet.
      std::optional<std::string> source_sidecar, original, original_sha256;
      for (const std::string& candidate : existing) {
        // The whole path without its extension is compared, so a sidecar of the same name in
        // another folder doesn't match. The first match is used.
        if (vantrel::case_fold(without_extension(candidate)) == vantrel::case_fold(stem)) {
          source_sidecar = candidate;
          original = read_sidecar(library_root, candidate);
          original_sha256 = vantrel::sha256_hex(*original);
          break;
        }
      }
      // Built anew for each copy, so the additions below never reach the row or its line in
      // reviews.jsonl.
      Json assessment = effective_for_xmp(row);
      if (top.contains(row.id)) {
        assessment["top_quality"] = true;
        // Indexing creates a null member when there are no keywords; the next line turns that, or
        // any other value that isn't an array, into an empty array.
        Json& keywords = assessment["keywords"];
        if (!keywords.is_array()) keywords = Json::array();
        // An existing "Top Quality" in any case counts, so the keyword isn't added twice.
        const bool present = std::any_of(keywords.begin(), keywords.end(), [](const Json& k) {
          return k.is_string() && vantrel::case_fold(k.get<std::string>()) == TOP_QUALITY_KEYWORD;
        });
        if (!present) keywords.push_back(TOP_QUALITY_KEYWORD);
      }
      folder.write("xmp/" + copy, caption_sidecar(original, assessment, profile, focus_colors));
      sidecar_entries.push_back(
          OrderedJson{{"source", source},
                      {"sidecar", "xmp/" + copy},
                      {"source_sidecar", nullable(source_sidecar)},
                      {"original_sidecar_sha256", nullable(original_sha256)}});
    }
  }
  folder.write("Read me.txt", READ_ME);

  OrderedJson answer;
  {
    // Held from the comparison to the event, so code that takes the same lock can't change the
    // catalog between them. A mismatch throws here and leaves the folder without a manifest.
    std::scoped_lock hold(store.lock());
    if (library_state(store, library_id) != state) {
      throw ValidationError(
          "This folder or its Perfect Shot shortlist changed during export. Create a fresh "
          "export.");
    }
    OrderedJson sources = OrderedJson::array();
    for (const PhotoRow& row : photos) {
      // Json and OrderedJson are different types, so the hashes pass from one to the other as
      // text.
      sources.push_back(OrderedJson{{"relative_path", row.relative_path},
                                    {"sha256", OrderedJson::parse(row.source_hashes.dump())}});
    }
    // The entries are copied before the manifest is written, so it doesn't list itself; it
    // couldn't contain its own hash. The caller gets that hash in the answer instead.
    OrderedJson manifest{{"format_version", 1},
                         {"application", APPLICATION},
                         {"created_at", timestamp(env.wall_now())},
                         {"photos", photos.size()},
                         {"profile", profile},
                         {"focus_colors", focus_colors},
                         {"originals_modified", false},
                         {"sources", std::move(sources)},
                         {"sidecars", std::move(sidecar_entries)},
                         {"files", folder.entries()}};
    // Kept in a variable because the same bytes are written and later hashed for the answer. The
    // last argument leaves non-ASCII characters unescaped.
    const std::string manifest_text = manifest.dump(2, ' ', false) + "\n";
    folder.write("manifest.json", manifest_text);
    // Recorded only after the manifest was written. The directory text must stay exactly as
    // returned in the answer, because check_finished_export compares it as a string.
    store.event("export_complete", Json{{"directory", directory.string()},
                                        {"photos", photos.size()},
                                        {"files", folder.entries().size()}});
    answer = OrderedJson{{"directory", directory.string()},
                         {"photos", photos.size()},
                         {"files", folder.entries()},
                         {"manifest_sha256", vantrel::sha256_hex(manifest_text)}};
  }
  return answer;
}

void check_finished_export(Store& store, const std::string& directory) {
  // The directory is bound as a parameter, not put into the SQL text, and one matching event is
  // enough.
  const bool recorded = store.connection([&](Connection& db) {
    Statement found = db.query(
        "SELECT 1 FROM events WHERE kind = 'export_complete' "
        "AND json_extract(detail, '$.directory') = ? LIMIT 1",
        directory);
    return found.step();
  });
  // Comes before the file system is touched, so an unrecorded path gets the same error whether or
  // not it exists.
  if (!recorded) throw NotFoundError("That folder is not an export of this companion.");
  struct stat info;
  // lstat doesn't follow a link at the end of the path, so a link to a folder fails the S_ISDIR
  // test.
  if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw NotFoundError("That export folder no longer exists.");
  }
}

}  // namespace companion
