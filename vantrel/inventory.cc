/*
 * Turns a folder tree into a sorted list of photo records, and hashes the sources of one record.
 * The walk opens each subfolder through its parent's descriptor and collects image files in a map
 * keyed by folder, folded stem and family. Once the walk is over, each group becomes one record,
 * so walking has to finish before records are built, and building empties the groups. Listing
 * works from names and metadata alone; only the fingerprint reads contents, comparing file
 * signatures around each read.
 */
#include "vantrel/inventory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <utility>

#include "vantrel/digest.h"
#include "vantrel/errors.h"
#include "vantrel/file_read.h"
#include "vantrel/paths.h"
#include "vantrel/text.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// Has no leading dot, so it cannot equal a family that is simply an extension, such as ".png".
constexpr std::string_view RAW_AND_JPEG_FAMILY = "raw+jpeg";

int64_t mtime_ns(const struct stat& info) {
  // The cast comes first so that the multiplication is done in 64 bits: 5 s and 7 ns give
  // 5000000007.
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// Orders by (case-folded text, text) with each key folded once.
template <typename T>
void sort_folded(std::vector<T>& items, std::string T::*text) {
  // Pairs each folded key with its item's index, so the sort swaps small pairs and folds nothing
  // again. Names that are not valid UTF-8 are folded from their sanitized form.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& value = items[i].*text;
    keys.emplace_back(case_fold(valid_utf8(value) ? value : utf8_sanitized(value)), i);
  }
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    // Equal folded keys, such as those of "A.jpg" and "a.jpg", fall back to the original bytes,
    // which keeps the order independent of the listing order.
    return items[a.second].*text < items[b.second].*text;
  });
  // Items are moved only now, because the comparison above still reads their text.
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const auto& key : keys) sorted.push_back(std::move(items[key.second]));
  items = std::move(sorted);
}

bool is_raw(std::string_view extension) {
  return extension_in(RAW_EXTENSIONS, extension) ||
         extension_in(UNSUPPORTED_RAW_EXTENSIONS, extension);
}

// Walks the tree below an open folder depth first without recursion, holding one descriptor per
// level, and groups the photo files it finds by (folder, case-folded stem, source family).
class Walker {
 public:
  explicit Walker(fs::path root) : root_(std::move(root)) {}

  // The vector serves as the stack: its last level is the folder being visited, and popping a
  // level closes its descriptor.
  void walk(FileHandle root_folder) {
    std::vector<Level> levels;
    levels.push_back(enter(std::move(root_folder), ""));
    while (!levels.empty()) {
      Level& level = levels.back();
      if (level.next == level.folders.size()) {
        levels.pop_back();
        continue;
      }
      // The index advances before the descent, so the walk resumes at the next sibling when the
      // child's level is popped.
      const std::string& name = level.folders[level.next++].name;
      const std::string child = level.relative.empty() ? name : level.relative + "/" + name;
      // The root is the first level, so a child found while n levels are open lies n folders deep:
      // depth 128 is still entered, 129 is refused.
      if (levels.size() > MAX_FOLDER_DEPTH) {
        throw ValidationError("This photo folder is nested more than " +
                              std::to_string(MAX_FOLDER_DEPTH) +
                              " levels deep, which is not supported: " + utf8_sanitized(child));
      }
      FileHandle child_folder = open_folder(level.folder.get(), name.c_str());
      if (!child_folder) unlistable(child, errno);
      // Growing the vector may move its levels, so `level` and `name` must not be used after this.
      levels.push_back(enter(std::move(child_folder), child));
    }
  }

  // Moves the sources out of the groups, so it gives a full result only once, after walk().
  std::vector<InventoryRecord> records() {
    std::vector<InventoryRecord> records;
    records.reserve(groups_.size());
    for (auto& [key, sources] : groups_) records.push_back(build(std::move(sources)));
    // The map is ordered by its composite key, not by the primary's path, hence this sort.
    sort_folded(records, &InventoryRecord::relative_path);
    return records;
  }

 private:
  // One open folder of the walk and the subfolders still to visit in it.
  struct Level {
    FileHandle folder;
    // Path from the root, "/"-separated; empty for the root itself.
    std::string relative;
    std::vector<FolderEntry> folders;
    // Index in `folders` of the next subfolder to open; equal to its size when the level is done.
    size_t next = 0;
  };

  // Lists `folder`, adds its photo files, and returns it with its subfolders in walking order.
  Level enter(FileHandle folder, const std::string& relative) {
    std::vector<FolderEntry> entries;
    // A folder that cannot be listed ends the whole walk, so a partial inventory is never
    // returned.
    if (const int error = list_folder(folder.get(), entries); error != 0) {
      unlistable(relative, error);
    }
    Level level{std::move(folder), relative, {}, 0};
    for (FolderEntry& entry : entries) {
      if (entry.name[0] == '.') continue;  // hidden
      unsigned char type = entry.type;
      struct stat info;
      bool have_info = false;
      // Some file systems report no type in the listing; only then is a stat needed here, and for
      // a regular file add_file reuses its result.
      if (type == DT_UNKNOWN) {
        if (::fstatat(level.folder.get(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
          // An entry of unknown type that can no longer be examined is passed over, not treated as
          // an error.
          continue;
        }
        have_info = true;
        // Whatever is neither folder nor regular file, a FIFO for instance, is lumped in with
        // links, and the tests below skip it.
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        level.folders.push_back(std::move(entry));
      } else if (type == DT_REG) {
        add_file(level.folder.get(), relative, entry.name, have_info ? &info : nullptr);
      }
    }
    sort_folded(level.folders, &FolderEntry::name);
    return level;
  }

  [[noreturn]] void unlistable(const std::string& relative, int error) {
    // Joining an empty path would add a trailing slash to the root, so the root is taken as it is.
    const fs::path where = relative.empty() ? root_ : root_ / relative;
    throw ImageLoadError("Cannot read part of the photo folder: " + utf8_sanitized(where.string()) +
                         ": " + os_message(error));
  }

  void add_file(int dir_fd, const std::string& folder, const std::string& name,
                const struct stat* listed) {
    const std::string extension = folded_extension(name);
    // Tested before the UTF-8 check, so a badly encoded name stops the inventory only if it
    // belongs to a photo. The check covers the folder part of the path too.
    if (!extension_in(ALL_IMAGE_EXTENSIONS, extension)) return;
    std::string path = folder.empty() ? name : folder + "/" + name;
    if (!valid_utf8(path)) {
      throw ValidationError("A photo's file name is not valid UTF-8 text; rename it first: " +
                            utf8_sanitized(path));
    }
    struct stat info;
    if (listed != nullptr) {
      info = *listed;
    } else if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      throw ImageLoadError("Source is missing or outside the photo folder: " + path);
    }
    // The listing said regular file; anything else now means it was swapped since.
    if (S_ISLNK(info.st_mode)) throw ImageLoadError("Refusing a symlink source: " + path);
    if (!S_ISREG(info.st_mode)) {
      throw ImageLoadError("Source is missing or outside the photo folder: " + path);
    }
    // NUL cannot occur in a file name, so it separates the three parts unambiguously.
    // "trip/IMG_1.CR2" and "trip/img_1.JPG" both give "trip", "img_1", "raw+jpeg" and share a
    // group, while "trip/IMG_1.png" ends in ".png" and stays apart.
    std::string key = folder;
    key += '\0';
    key += case_fold(split_name(name).stem);
    key += '\0';
    key += source_family(extension);
    groups_[key].push_back(
        SourceStat{std::move(path), static_cast<int64_t>(info.st_size), mtime_ns(info)});
  }

  // Needs at least one source; add_file creates a group only to put a file in it. The sort fixes
  // which RAW or JPEG counts as first, and the order the id is computed from.
  static InventoryRecord build(std::vector<SourceStat> sources) {
    sort_folded(sources, &SourceStat::path);
    InventoryRecord record;
    const SourceStat* primary = nullptr;
    const SourceStat* first_jpeg = nullptr;
    for (const SourceStat& source : sources) {
      const std::string extension = folded_extension(source.path);
      if (is_raw(extension) && primary == nullptr) primary = &source;
      if (extension_in(JPEG_EXTENSIONS, extension) && first_jpeg == nullptr) first_jpeg = &source;
      record.source_paths.push_back(source.path);
    }
    const bool has_raw = primary != nullptr;
    // A RAW wins over a JPEG, whatever their order: IMG_1.CR2 with IMG_1.JPG gives the CR2 as
    // primary and the JPG as preview. A group without either takes its first source.
    if (primary == nullptr) primary = first_jpeg != nullptr ? first_jpeg : &sources.front();
    // Depends on the paths alone: editing a file keeps the id, while renaming a source or adding a
    // twin changes it.
    record.id = sha256_hex(json_text(Json(record.source_paths)));
    record.relative_path = primary->path;
    record.paired = has_raw && first_jpeg != nullptr;
    if (record.paired) record.preview_path = first_jpeg->path;
    const std::string extension = folded_extension(primary->path);
    const std::string spelled(split_name(primary->path).extension);
    // Dropping the dot is possible because add_file lets in only names with a known extension.
    record.format = upper_case(spelled.substr(1));
    // The primary alone decides: a .braw paired with a JPEG is unsupported even though it has a
    // preview.
    if (extension_in(UNSUPPORTED_RAW_EXTENSIONS, extension) ||
        extension_in(UNSUPPORTED_IMAGE_EXTENSIONS, extension)) {
      record.ingest_status = "unsupported";
      record.ingest_error = upper_case(spelled) +
                            " is not supported by this decoder. Export a full-resolution JPEG or "
                            "TIFF in your photo editor and review that export; the original is "
                            "preserved.";
    } else {
      record.ingest_status = "ready";
    }
    // `primary` and `first_jpeg` point into `sources`, so it is given away only after their last
    // use.
    record.stat_meta = std::move(sources);
    return record;
  }

  // Used for error messages only; the walk itself goes through descriptors.
  const fs::path root_;
  std::map<std::string, std::vector<SourceStat>> groups_;
};

// Writes the value as eight bytes, highest first, whatever the machine's byte order: 258 becomes
// six zero bytes, then 1 and 2.
void feed_length(Sha256& digest, uint64_t value) {
  unsigned char bytes[8];
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
  digest.update(bytes, sizeof bytes);
}

}  // namespace

// Both parts are views into `name`, which must outlive them. "trip/IMG_1.CR2" splits into
// "trip/IMG_1" and ".CR2"; ".jpg" and "photo." have no extension, and neither has "a.b/c", whose
// dot lies before the last slash.
NameParts split_name(std::string_view name) {
  const size_t slash = name.rfind('/');
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot <= start || dot + 1 == name.size()) {
    return NameParts{name, {}};
  }
  return NameParts{name.substr(0, dot), name.substr(dot)};
}

std::string folded_extension(std::string_view name) {
  const std::string_view extension = split_name(name).extension;
  if (extension.empty() || !valid_utf8(extension)) return {};
  return case_fold(extension);
}

// May return the view it was given, so the result lives no longer than the argument's text.
std::string_view source_family(std::string_view extension) {
  if (extension_in(JPEG_EXTENSIONS, extension) || extension_in(RAW_EXTENSIONS, extension) ||
      extension_in(UNSUPPORTED_RAW_EXTENSIONS, extension)) {
    return RAW_AND_JPEG_FAMILY;
  }
  return extension;
}

void to_json(Json& json, const InventoryRecord& record) {
  Json stat_meta = Json::array();
  for (const SourceStat& source : record.stat_meta) {
    stat_meta.push_back(
        {{"path", source.path}, {"size", source.size}, {"mtime_ns", source.mtime_ns}});
  }
  json = Json{{"id", record.id},
              {"relative_path", record.relative_path},
              {"source_paths", record.source_paths},
              {"preview_path", record.preview_path ? Json(*record.preview_path) : Json()},
              {"stat_meta", std::move(stat_meta)},
              {"format", record.format},
              {"paired", record.paired},
              {"ingest_status", record.ingest_status}};
  if (record.ingest_error) json["ingest_error"] = *record.ingest_error;
}

// Members are assigned one by one, so after a throw `record` may be partly overwritten.
void from_json(const Json& json, InventoryRecord& record) {
  try {
    record.id = json.at("id").get<std::string>();
    record.relative_path = json.at("relative_path").get<std::string>();
    record.source_paths = json.at("source_paths").get<std::vector<std::string>>();
    // This member must be present, though it may be null, whereas `ingest_error` may be absent.
    const Json& preview = json.at("preview_path");
    record.preview_path =
        preview.is_null() ? std::nullopt : std::optional<std::string>(preview.get<std::string>());
    record.stat_meta.clear();
    for (const Json& source : json.at("stat_meta")) {
      record.stat_meta.push_back(SourceStat{source.at("path").get<std::string>(),
                                            source.at("size").get<int64_t>(),
                                            source.at("mtime_ns").get<int64_t>()});
    }
    record.format = json.at("format").get<std::string>();
    record.paired = json.at("paired").get<bool>();
    record.ingest_status = json.at("ingest_status").get<std::string>();
    record.ingest_error = json.contains("ingest_error")
                              ? std::optional<std::string>(json["ingest_error"].get<std::string>())
                              : std::nullopt;
  } catch (const Json::exception&) {
    throw ValidationError("A saved photo record is damaged. Rescan the folder.");
  }
}

std::vector<InventoryRecord> inventory(const fs::path& root) {
  std::error_code error;
  // Resolves links in the root's own path, so the chosen folder may itself be reached through a
  // link; links below it are not followed.
  const fs::path canonical = fs::canonical(root, error);
  if (error) throw ValidationError(error.message() + ": " + root.string());
  if (!fs::is_directory(canonical, error)) {
    throw ValidationError("Photo folder is not a directory: " + canonical.string());
  }
  Walker walker(canonical);
  FileHandle folder = open_folder(AT_FDCWD, canonical.c_str());
  if (!folder) {
    throw ImageLoadError("Cannot read part of the photo folder: " + canonical.string() + ": " +
                         os_message(errno));
  }
  walker.walk(std::move(folder));
  return walker.records();
}

std::string content_fingerprint(const fs::path& root, const InventoryRecord& record) {
  std::vector<std::string> paths = record.source_paths;
  // Plain byte order makes the digest independent of the order in the record.
  std::sort(paths.begin(), paths.end());
  Sha256 digest;
  // The explicit length 19 takes in the NUL after the 18 visible characters, which a view built
  // from the literal alone would drop.
  digest.update(std::string_view("Vantrel sources v1\0", 19));
  for (const std::string& relative : paths) {
    const fs::path joined = inside_root(root, relative);
    const std::string changed =
        "Source changed while it was being read: " + relative + ". Rescan before processing.";
    FileHandle file = open_no_follow(AT_FDCWD, joined.c_str());
    if (!file) {
      // ELOOP is how an open that refuses a final link reports one.
      if (errno == ELOOP) throw ImageLoadError("Refusing a symlink source: " + relative);
      if (errno == ENOENT) throw ImageLoadError(changed);
      throw os_error(errno, joined.string());
    }
    const FileSignature before = signature_of(file.get());
    if (!before.regular) throw ImageLoadError(changed);
    // The length prefixes mark where each path and each content ends, so "ab" then "c" cannot hash
    // like "a" then "bc".
    feed_length(digest, relative.size());
    digest.update(relative);
    feed_length(digest, static_cast<uint64_t>(before.size));
    feed_file(file.get(), digest);
    // The descriptor's signature shows a change to the open file; the path's shows that another
    // file has taken its place. A path that now names nothing gives nullopt, which also differs
    // from `before`.
    if (signature_of(file.get()) != before || signature_at(joined) != before) {
      throw ImageLoadError(changed);
    }
  }
  return digest.hex_digest();
}

}  // namespace vantrel
