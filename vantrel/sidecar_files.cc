#include "vantrel/sidecar_files.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "vantrel/digest.h"
#include "vantrel/errors.h"
#include "vantrel/file_read.h"
#include "vantrel/file_write.h"
#include "vantrel/paths.h"
#include "vantrel/text.h"
#include "vantrel/xmp_document.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// One sidecar to write: its path under the canonical root, and that path relative to the root
// ("/"-separated), which also places its backups.
struct Target {
  fs::path path;
  std::string relative;
};

// The checked root, backup folder and sidecars of one photo.
struct Plan {
  fs::path root;
  fs::path backup_dir;
  std::vector<Target> targets;
};

fs::path resolved_root(const fs::path& root) {
  char* resolved = ::realpath(root.c_str(), nullptr);
  if (resolved == nullptr) throw os_error(errno, root.string());
  const fs::path canonical(resolved);
  std::free(resolved);
  if (!fs::is_directory(canonical)) throw MetadataError("Photo root must be a directory");
  return canonical;
}

std::string extension_of(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
}

std::string stem_of(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The source `value` joined onto `root`, after the checks every source passes.
fs::path source_path(const fs::path& root, const Json& value) {
  if (!value.is_string() || value.get<std::string>().empty()) {
    throw MetadataError("Source path must be a nonempty relative path");
  }
  const fs::path relative(value.get<std::string>());
  bool climbs = false;
  for (const fs::path& part : relative) climbs = climbs || part == "..";
  if (relative.is_absolute() || climbs) {
    throw MetadataError("Source path must remain within the photo folder");
  }
  const fs::path joined = root / relative;
  std::error_code error;
  const fs::path resolved = fs::canonical(joined, error);
  if (error || !is_within(root, resolved)) {
    throw MetadataError("Source file is missing or outside the photo folder");
  }
  struct stat info;
  if (::lstat(joined.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      case_fold(extension_of(joined.filename().string())) == ".xmp") {
    throw MetadataError("Source must be an existing photo file, not an XMP or symlink");
  }
  return joined;
}

// The sidecar of the checked source `source`: the entry beside it named stem + ".xmp" in any
// letter case, else the source's path with ".xmp" for its last extension.
fs::path sidecar_path(const fs::path& root, const fs::path& source) {
  const fs::path folder = source.parent_path();
  const std::string wanted = case_fold(stem_of(source.filename().string()) + ".xmp");
  const FileHandle listing = open_folder(AT_FDCWD, folder.c_str());
  if (!listing) throw os_error(errno, folder.string());
  std::vector<FolderEntry> entries;
  if (const int error = list_folder(listing.get(), entries); error != 0) {
    throw os_error(error, folder.string());
  }
  std::vector<std::string> matches;
  for (const FolderEntry& entry : entries) {
    if (valid_utf8(entry.name) && case_fold(entry.name) == wanted) matches.push_back(entry.name);
  }
  if (matches.size() > 1) throw MetadataError("Multiple sidecars differ only in letter case");
  const fs::path sidecar = matches.empty() ? folder / (stem_of(source.filename().string()) + ".xmp")
                                           : folder / matches.front();
  if (is_link(sidecar)) throw MetadataError("An XMP symlink cannot be safely replaced");
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(sidecar, error);
  if (error || !is_within(root, resolved))
    throw MetadataError("XMP path is outside the photo folder");
  return sidecar;
}

// `check` runs between resolving the folders and choosing the sidecars.
Plan plan_for(const fs::path& root, const Json& photo, const fs::path& backup_dir,
              const std::function<void()>& check) {
  Plan plan;
  plan.root = resolved_root(root);
  plan.backup_dir = fs::weakly_canonical(fs::absolute(backup_dir));
  check();
  Json sources = photo.is_object() ? photo.value("source_paths", Json()) : Json();
  if (!sources.is_null() && !sources.is_array()) {
    throw MetadataError("source_paths must be a list of relative paths");
  }
  if (sources.is_null() || sources.empty()) {
    sources = Json::array({photo.is_object() ? photo.value("relative_path", Json()) : Json()});
  }
  std::set<std::pair<std::string, std::string>> seen;  // case-folded (folder, stem)
  for (const Json& value : sources) {
    const fs::path source = source_path(plan.root, value);
    const fs::path relative = source.lexically_relative(plan.root);
    if (!seen.emplace(case_fold(relative.parent_path().string()),
                      case_fold(stem_of(source.filename().string())))
             .second) {
      continue;
    }
    const fs::path sidecar = sidecar_path(plan.root, source);
    plan.targets.push_back(Target{sidecar, sidecar.lexically_relative(plan.root).string()});
  }
  return plan;
}

// The bytes of the file `path`, or nothing when there is none. Reads one byte past the merge's
// bound so that an oversized sidecar is refused by the merge without being read whole.
std::optional<std::string> read_existing(const fs::path& path) {
  const FileHandle file = open_no_follow(AT_FDCWD, path.c_str());
  if (!file) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throw MetadataError("An XMP symlink cannot be safely replaced");
    throw os_error(errno, path.string());
  }
  if (!signature_of(file.get()).regular) throw MetadataError("XMP path is not a regular file");
  return read_up_to(file.get(), MAX_XMP_BYTES, path);
}

// Creates `path` exclusively with `mode`, writes `bytes` and makes them durable; a failure
// removes what was created. Returns false, creating nothing, when `path` already exists.
bool create_durably(const fs::path& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw os_error(errno, path.string());
  }
  try {
    write_all(fd, bytes, path);
    if (::fsync(fd) != 0) throw os_error(errno, path.string());
    if (::close(fd) != 0) {
      const int error = errno;
      ::unlink(path.c_str());
      throw os_error(error, path.string());
    }
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  return true;
}

// Makes the entries of `folder` durable, so a renamed or created file survives a crash.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // best effort: the file's own bytes were already synced
  ::fsync(fd);
  ::close(fd);
}

// Keeps `original`, the existing bytes of `target`, in the backup folder and returns the
// backup's path.
fs::path back_up(const Plan& plan, const Target& target, const std::string& original) {
  const fs::path relative(target.relative);
  const fs::path backup = plan.backup_dir / relative.parent_path() /
                          (relative.filename().string() + "." + sha256_hex(original) + ".bak");
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(backup, error);
  if (error || !is_within(plan.backup_dir, resolved) || is_link(backup)) {
    throw MetadataError("Backup path is outside the backup folder");
  }
  fs::path folder;
  for (const fs::path& part : backup.parent_path()) {
    folder /= part;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      throw os_error(errno, folder.string());
    }
  }
  if (create_durably(backup, original, 0600)) {
    sync_folder(backup.parent_path());
    return backup;
  }
  if (read_existing(backup) != original) {
    throw MetadataError("Existing backup does not match the original XMP");
  }
  return backup;
}

std::string random_part() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw ValidationError("No random bytes are available.");
  return hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Puts `replacement` at `path` in one atomic step, but only while `path` still holds
// `expected` (nothing, for a new sidecar).
void replace_atomically(const fs::path& path, const std::optional<std::string>& expected,
                        std::string_view replacement, const BeforeReplace& before_replace) {
  const fs::path temporary =
      path.parent_path() / ("." + path.filename().string() + "." + random_part() + ".tmp");
  if (!create_durably(temporary, replacement, 0600)) throw os_error(EEXIST, temporary.string());
  try {
    if (before_replace) before_replace(path);
    const MetadataError changed("XMP changed during export; no replacement was made");
    struct stat info;
    const bool present = ::lstat(path.c_str(), &info) == 0;
    if (!present && errno != ENOENT) throw os_error(errno, path.string());
    if (present && S_ISLNK(info.st_mode)) throw changed;
    if (present != expected.has_value() || (present && read_existing(path) != expected)) {
      throw changed;
    }
    if (::chmod(temporary.c_str(), present ? (info.st_mode & 0777) : 0644) != 0) {
      throw os_error(errno, temporary.string());
    }
#ifdef RENAME_NOREPLACE
    // A new sidecar must not replace one that another program created after the check.
    if (!present) {
      if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        sync_folder(path.parent_path());
        return;
      }
      if (errno == EEXIST) throw changed;
      if (errno != EINVAL && errno != ENOSYS) throw os_error(errno, path.string());
      // The file system cannot refuse to replace; the check above is all there is.
    }
#endif
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw os_error(errno, path.string());
    sync_folder(path.parent_path());
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

// Runs `change` for every sidecar of `photo`, turning every failure into an outcome; `check`
// holds the caller's own pre-checks.
// `change` receives a sidecar's existing bytes (nothing when absent) and returns the bytes it
// should hold, or nothing to leave it as it is.
template <typename Change>
std::vector<SidecarOutcome> change_sidecars(const fs::path& root, const Json& photo,
                                            const fs::path& backup_dir,
                                            const std::function<void()>& check,
                                            const Change& change,
                                            const BeforeReplace& before_replace) {
  Plan plan;
  try {
    plan = plan_for(root, photo, backup_dir, check);
  } catch (const std::exception& failure) {
    return {SidecarOutcome{.error = failure.what()}};
  }
  std::vector<SidecarOutcome> outcomes;
  for (const Target& target : plan.targets) {
    SidecarOutcome& outcome = outcomes.emplace_back();
    outcome.path = target.path.string();
    try {
      const std::optional<std::string> original = read_existing(target.path);
      const std::optional<std::string> replacement = change(original);
      if (!replacement || replacement == original) continue;
      if (original) outcome.backup_path = back_up(plan, target, *original).string();
      replace_atomically(target.path, original, *replacement, before_replace);
      outcome.wrote = true;
    } catch (const std::exception& failure) {
      outcome.error = failure.what();
    }
  }
  return outcomes;
}

}  // namespace

void to_json(Json& json, const SidecarOutcome& outcome) {
  json = Json{{"path", outcome.path ? Json(*outcome.path) : Json()},
              {"backup_path", outcome.backup_path ? Json(*outcome.backup_path) : Json()},
              {"wrote", outcome.wrote}};
  if (outcome.error) json["error"] = *outcome.error;
}

std::vector<SidecarOutcome> write_sidecars(const fs::path& root, const Json& photo,
                                           const Json& result, const fs::path& backup_dir,
                                           std::string_view profile, std::string_view label_policy,
                                           const BeforeReplace& before_replace) {
  return change_sidecars(
      root, photo, backup_dir,
      // The profile, policy and assessment are checked in the merge's own order, before any
      // sidecar is looked at.
      [&] { merge_sidecar_bytes(std::nullopt, result, profile, label_policy); },
      [&](const std::optional<std::string>& original) -> std::optional<std::string> {
        return merge_sidecar_bytes(original, result, profile, label_policy);
      },
      before_replace);
}

std::vector<SidecarOutcome> invalidate_sidecars(const fs::path& root, const Json& photo,
                                                const fs::path& backup_dir,
                                                const BeforeReplace& before_replace) {
  return change_sidecars(
      root, photo, backup_dir, [] {},
      [](const std::optional<std::string>& original) -> std::optional<std::string> {
        if (!original) return std::nullopt;
        return invalidated_sidecar_bytes(*original);
      },
      before_replace);
}

}  // namespace vantrel
