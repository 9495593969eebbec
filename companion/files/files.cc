#include "companion/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "companion/core/errors.h"
#include "companion/files/folder.h"
#include "vantrel/digest.h"
#include "vantrel/json_text.h"
#include "vantrel/paths.h"
#include "vantrel/text.h"

namespace companion {

namespace fs = std::filesystem;

// A checked path below a root, with the folder that holds its last component still open so the
// file itself can be opened relative to exactly what was examined. Copies share that folder.
struct Checked {
  fs::path path;
  std::shared_ptr<const FileHandle> parent;
  std::string name;
  struct stat info;
};

namespace {

[[noreturn]] void throw_system(int error, const fs::path& path) {
  throw vantrel::os_error(error, path.string());
}

// The folder a photo root or destination resolves to now; empty when it cannot be resolved.
fs::path resolved(const fs::path& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return {};
  return fs::path(buffer);
}

void check_root(const fs::path& root) {
  struct stat info;
  if (::lstat(root.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode) ||
      resolved(root) != root) {
    throw FileSafetyError("The selected folder changed. Add it again before continuing.");
  }
}

// Throws the message for an entry that is a link, missing, or of the wrong kind at its place in
// the path; returns normally when the entry is acceptable.
void examine(int dir_fd, const fs::path& path, bool last, std::string_view value,
             struct stat& info) {
  if (::fstatat(dir_fd, path.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) throw FileSafetyError("File is missing: " + std::string(value));
    throw_system(errno, path);
  }
  if (S_ISLNK(info.st_mode)) {
    throw FileSafetyError("Symbolic links and reparse points are skipped: " + std::string(value));
  }
  if (!last && !S_ISDIR(info.st_mode)) {
    throw FileSafetyError("A parent is not a directory: " + std::string(value));
  }
  if (last && !S_ISREG(info.st_mode)) {
    throw FileSafetyError("Not a regular file: " + std::string(value));
  }
}

// Opens the folder that holds the last of `parts`, walked from `root` one real folder at a time
// without following any link; `checked.path` names that folder. Throws check's messages (naming
// `value`) for a component that is missing, a link or not a folder.
Checked open_parent(const fs::path& root, const std::vector<std::string>& parts,
                    std::string_view value) {
  Checked checked;
  FileHandle folder = vantrel::open_folder(AT_FDCWD, root.c_str());
  if (!folder) {
    throw FileSafetyError("The selected folder changed. Add it again before continuing.");
  }
  checked.path = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    checked.path /= parts[i];
    examine(folder.get(), checked.path, false, value, checked.info);
    FileHandle next = vantrel::open_folder(folder.get(), parts[i].c_str());
    struct stat opened;
    if (!next || ::fstat(next.get(), &opened) != 0 || opened.st_dev != checked.info.st_dev ||
        opened.st_ino != checked.info.st_ino) {
      // Swapped since it was examined: report what is there now.
      examine(folder.get(), checked.path, false, value, checked.info);
      throw FileSafetyError("Symbolic links and reparse points are skipped: " + std::string(value));
    }
    folder = std::move(next);
  }
  checked.parent = std::make_shared<const FileHandle>(std::move(folder));
  return checked;
}

// Throws "File is outside its selected folder: {value}" unless `path`, resolved now, lies
// within `root` (or, with `or_root`, is `root` itself).
void check_within(const fs::path& root, const fs::path& path, std::string_view value,
                  bool or_root) {
  const fs::path real = resolved(path);
  // A path too long to resolve is the system's error, not evidence of an escape.
  if (real.empty()) throw_system(errno, path);
  if (!(or_root && real == root) && !vantrel::is_within(root, real)) {
    throw FileSafetyError("File is outside its selected folder: " + std::string(value));
  }
}

// The folder that holds `value`, walked from `root` by open_parent and resolved within `root`.
Checked check_folder(const fs::path& root, const std::vector<std::string>& parts,
                     std::string_view value) {
  Checked folder = open_parent(root, parts, value);
  check_within(root, folder.path, value, true);
  return folder;
}

// The file `name` of the checked `folder`, examined: a regular file, not a link.
Checked check_in(const Checked& folder, const std::string& name, std::string_view value) {
  Checked checked = folder;
  checked.path /= name;
  examine(checked.parent->get(), checked.path, true, value, checked.info);
  checked.name = name;
  return checked;
}

Checked check(const fs::path& root, std::string_view value) {
  check_root(root);
  const std::vector<std::string> parts = relative(value);
  return check_in(check_folder(root, parts, value), parts.back(), value);
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

std::vector<std::string> relative(std::string_view value) {
  if (value.empty() || value.find('\\') != std::string_view::npos ||
      value.find('\0') != std::string_view::npos) {
    throw FileSafetyError("A safe relative file path is required.");
  }
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = value.find('/', start);
    const std::string_view part = value.substr(start, slash - start);
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string_view::npos) {
      throw FileSafetyError("A file path must stay inside its selected folder.");
    }
    parts.emplace_back(part);
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

fs::path inside(const fs::path& root, std::string_view value) { return check(root, value).path; }

fs::path safe_destination_root(std::string_view value) {
  if (blank(value)) throw FileSafetyError("Choose a destination folder first.");
  fs::path current = vantrel::expand_absolute(fs::path(std::string(value)));
  std::vector<std::string> missing;
  for (;;) {
    struct stat info;
    if (::stat(current.c_str(), &info) == 0) break;
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) throw_system(errno, current);
    if (vantrel::is_link(current)) {
      throw FileSafetyError("Destination contains a broken symbolic link.");
    }
    if (!current.has_relative_path()) throw FileSafetyError("Destination must be a real folder.");
    missing.insert(missing.begin(), current.filename().string());
    current = current.parent_path();
  }
  struct stat info;
  if (::lstat(current.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) {
    throw FileSafetyError("Destination must be a real folder.");
  }
  fs::path destination = folder(current);
  for (const std::string& name : missing) destination /= name;
  return destination;
}

fs::path check_destination(const fs::path& root, std::string_view value) {
  const std::vector<std::string> parts = relative(value);
  std::vector<std::string> steps;
  for (const fs::path& part : root.relative_path()) {
    if (!part.empty()) steps.push_back(part.string());
  }
  steps.insert(steps.end(), parts.begin(), parts.end());
  fs::path current = root.root_path();
  for (size_t i = 0; i < steps.size(); ++i) {
    current /= steps[i];
    struct stat info;
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;
      throw_system(errno, current);
    }
    if (S_ISLNK(info.st_mode)) {
      throw FileSafetyError("Destination contains a symbolic link: " + current.string());
    }
    if (i + 1 < steps.size() && !S_ISDIR(info.st_mode)) {
      throw FileSafetyError("Destination parent is not a directory: " + current.string());
    }
    if (i + 1 == steps.size()) {
      throw FileSafetyError("Destination already exists; nothing is overwritten: " +
                            current.string());
    }
  }
  std::error_code error;
  const fs::path final_path = fs::weakly_canonical(current, error);
  if (error || !vantrel::is_within(root, final_path)) {
    throw FileSafetyError("Destination escaped its selected folder.");
  }
  return current;
}

namespace {

// The file that `checked` examined, opened through the folder it holds; throws open_source's
// messages when something else is there now.
FileHandle open_checked(const Checked& checked, vantrel::FileSignature* signature = nullptr) {
  FileHandle file = vantrel::open_no_follow(checked.parent->get(), checked.name.c_str());
  if (!file) {
    if (errno == EACCES || errno == EPERM || errno == EMFILE || errno == ENFILE) {
      throw_system(errno, checked.path);
    }
    throw FileSafetyError("The source changed while it was opened.");
  }
  const vantrel::FileSignature opened = vantrel::signature_of(file.get());
  if (!opened.regular || opened.device != checked.info.st_dev ||
      opened.inode != checked.info.st_ino) {
    throw FileSafetyError("The source changed while it was opened.");
  }
  if (signature) *signature = opened;
  return file;
}

}  // namespace

FileHandle open_source(const fs::path& root, std::string_view value) {
  FileHandle file = open_checked(check(root, value));
  check(root, value);
  return file;
}

namespace {

// The (device, inode) of the open folder `fd`.
std::pair<dev_t, ino_t> identity_of(const FileHandle& fd) {
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) throw_system(errno, "");
  return {info.st_dev, info.st_ino};
}

// examine_sources for the values at `members`, which all lie in one folder: the folder is
// walked, its files examined relative to what the walk opened, and the folder walked again;
// when the second walk reaches another folder, none of its files counts as reached.
void examine_folder(const fs::path& root, const std::vector<std::string>& values,
                    const std::vector<size_t>& members,
                    std::vector<std::optional<SourceState>>& states) {
  const std::string& first = values[members.front()];
  const std::vector<std::string> parts = relative(first);
  try {
    const Checked held = check_folder(root, parts, first);
    for (size_t index : members) {
      const std::string& value = values[index];
      const std::string name = value.substr(value.rfind('/') + 1);
      const auto found = vantrel::signature_at(held.parent->get(), name.c_str());
      if (found && found->regular) states[index] = SourceState{found->size, found->mtime_ns};
    }
    if (identity_of(*open_parent(root, parts, first).parent) == identity_of(*held.parent)) return;
  } catch (const std::exception&) {
    // Unreachable or not examinable: every file of the folder counts as unreached.
  }
  for (size_t index : members) states[index].reset();
}

}  // namespace

std::vector<std::optional<SourceState>> examine_sources(const fs::path& root,
                                                        const std::vector<std::string>& values) {
  std::vector<std::optional<SourceState>> states(values.size());
  std::map<std::string_view, std::vector<size_t>> folders;
  for (size_t index = 0; index < values.size(); ++index) {
    try {
      relative(values[index]);
    } catch (const FileSafetyError&) {
      continue;  // a path that cannot lie inside the folder is never reached
    }
    const std::string_view value = values[index];
    const size_t slash = value.rfind('/');
    folders[slash == std::string_view::npos ? std::string_view() : value.substr(0, slash)]
        .push_back(index);
  }
  try {
    check_root(root);
  } catch (const FileSafetyError&) {
    return states;
  }
  for (const auto& [folder, members] : folders) examine_folder(root, values, members, states);
  try {
    check_root(root);  // the root itself swapped meanwhile reaches nothing
  } catch (const FileSafetyError&) {
    std::fill(states.begin(), states.end(), std::nullopt);
  }
  return states;
}

LibraryFolders::LibraryFolders(fs::path root) : root_(std::move(root)) { check_root(root_); }

LibraryFolders::~LibraryFolders() = default;

std::string LibraryFolders::file_hash(std::string_view value, const ByteProgress& progress,
                                      const ReadAlso& read_also) {
  const std::vector<std::string> parts = relative(value);
  const size_t slash = value.rfind('/');
  const std::string_view folder_value =
      slash == std::string_view::npos ? std::string_view() : value.substr(0, slash);
  std::shared_ptr<const Checked> folder;
  {
    std::scoped_lock hold(lock_);
    if (const auto found = folders_.find(folder_value); found != folders_.end()) {
      folder = found->second;
    }
  }
  if (!folder) {
    auto walked = std::make_shared<const Checked>(check_folder(root_, parts, value));
    std::scoped_lock hold(lock_);
    folder = folders_.try_emplace(std::string(folder_value), std::move(walked)).first->second;
  }
  const Checked checked = check_in(*folder, parts.back(), value);
  vantrel::FileSignature before;
  FileHandle file = open_checked(checked, &before);
  thread_local vantrel::Sha256 digest;
  thread_local const auto piece = std::make_unique_for_overwrite<char[]>(vantrel::CHUNK_SIZE);
  digest.restart();
  const std::string_view whole =
      vantrel::feed_file(file.get(), digest, progress, {piece.get(), vantrel::CHUNK_SIZE});
  if (read_also) read_also(value, file.get(), whole);
  const vantrel::FileSignature after = vantrel::signature_of(file.get());
  file.close();
  // Looked at again through the folder that was checked and held open, so a name swapped for a
  // link or another file is still caught without walking and resolving the path a second time.
  const auto now = vantrel::signature_at(checked.parent->get(), checked.name.c_str());
  if (after != before || now != before) {
    inside(root_, value);  // names a link or a missing file as such
    throw FileSafetyError("Source changed during checksum: " + std::string(value));
  }
  return digest.hex_digest();
}

SourceHashes LibraryFolders::source_hashes(const vantrel::InventoryRecord& photo,
                                           const ByteProgress& progress,
                                           const ReadAlso& read_also) {
  std::vector<std::string> paths = photo.source_paths;
  std::sort(paths.begin(), paths.end());
  SourceHashes hashes;
  for (const std::string& path : paths) hashes[path] = file_hash(path, progress, read_also);
  return hashes;
}

std::string file_hash(const fs::path& root, std::string_view value, const ByteProgress& progress,
                      const ReadAlso& read_also) {
  return LibraryFolders(root).file_hash(value, progress, read_also);
}

SourceHashes source_hashes(const fs::path& root, const vantrel::InventoryRecord& photo,
                           const ByteProgress& progress, const ReadAlso& read_also) {
  return LibraryFolders(root).source_hashes(photo, progress, read_also);
}

std::string fingerprint(const SourceHashes& hashes) {
  try {
    return vantrel::sha256_hex(
        vantrel::Json(hashes).dump(-1, ' ', true, vantrel::Json::error_handler_t::strict));
  } catch (const vantrel::Json::type_error&) {
    throw ValidationError("A file name is not valid UTF-8 text.");
  }
}

std::vector<std::string> sidecars(const fs::path& root, const vantrel::InventoryRecord& photo) {
  std::set<std::string> found;
  for (const std::string& source : photo.source_paths) {
    const Checked checked = check(root, source);
    const std::string wanted = vantrel::case_fold(vantrel::split_name(checked.name).stem) + ".xmp";
    std::vector<vantrel::FolderEntry> entries;
    if (const int error = vantrel::list_folder(checked.parent->get(), entries); error != 0) {
      throw_system(error, checked.path.parent_path());
    }
    std::vector<std::string> matches;
    for (const auto& entry : entries) {
      if (vantrel::valid_utf8(entry.name) && vantrel::case_fold(entry.name) == wanted) {
        matches.push_back(entry.name);
      }
    }
    if (matches.size() > 1) {
      throw FileSafetyError("Multiple sidecars have the same name: " + source);
    }
    if (matches.empty()) continue;
    const size_t slash = source.rfind('/');
    const std::string sidecar =
        slash == std::string::npos ? matches[0] : source.substr(0, slash + 1) + matches[0];
    inside(root, sidecar);
    found.insert(sidecar);
  }
  return std::vector<std::string>(found.begin(), found.end());
}

}  // namespace companion
