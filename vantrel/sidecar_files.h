// Sidecars written in place: the XMP file beside a photo's sources receives an assessment
// (write_sidecars) or loses the app's metadata again after the photo's bytes changed
// (invalidate_sidecars). The content comes from xmp_merge.h; this file decides which sidecar
// belongs to a photo, refuses unsafe paths, keeps a byte-exact backup of every sidecar before
// changing it and replaces a sidecar only if nobody changed it since it was read.
//
// No locks are taken: safety against other writers rests on exclusive creation of temporary
// and backup files and on comparing the sidecar's bytes again just before the atomic rename.
// Distinct calls may run on different threads.
#ifndef VANTREL_SIDECAR_FILES_H_
#define VANTREL_SIDECAR_FILES_H_

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/json_text.h"
#include "vantrel/xmp_merge.h"

namespace vantrel {

// What happened to one sidecar. `path` is absent only in the single outcome of a failed
// pre-check; `backup_path` names the backup made or reused, absent when there was no existing
// sidecar or nothing changed; `error` is present only when this sidecar failed.
struct SidecarOutcome {
  std::optional<std::string> path;
  std::optional<std::string> backup_path;
  bool wrote = false;
  std::optional<std::string> error;

  bool operator==(const SidecarOutcome&) const = default;
};

// {"path", "backup_path" (null when absent), "wrote"} and "error" only when present.
void to_json(Json& json, const SidecarOutcome& outcome);

// Called with the sidecar's path after the new bytes are safely in their temporary file and
// before the sidecar is read again for the final comparison: the moment another program's
// write would be caught. Tests use it to play that program; everyone else passes nothing.
using BeforeReplace = std::function<void(const std::filesystem::path& sidecar)>;

// Merges `result` into the sidecar of every (folder, case-folded stem) of `photo`'s sources
// under the photo folder `root`. `photo` is an inventory record as JSON; only `source_paths`
// (or `relative_path` when that list is missing or empty) is read. The sidecar of a source is
// the entry beside it named stem + ".xmp" in any letter case, else the source's path with
// ".xmp" for its last extension. Before an existing sidecar changes, its bytes are kept in
// `backup_dir` (created when missing, folders 0700, files 0600) as "{folder relative to
// root}/{sidecar name}.{SHA-256 of the bytes}.bak", made once and reused for the same bytes.
// A new sidecar gets mode 0644, a replaced one keeps its permission bits; a sidecar whose
// merged bytes equal its existing ones is left alone (wrote false, no backup).
//
// Never throws for file or validation failures: a failed pre-check (root, backup folder,
// profile, label policy, assessment, any source or sidecar choice) gives one outcome with no
// path and nothing written; a failure of one sidecar is recorded in its outcome and the next is
// tried. Messages: "Photo root must be a directory", "source_paths must be a list of relative
// paths", "Source path must be a nonempty relative path", "Source path must remain within the
// photo folder", "Source file is missing or outside the photo folder", "Source must be an
// existing photo file, not an XMP or symlink", "Multiple sidecars differ only in letter case",
// "An XMP symlink cannot be safely replaced", "XMP path is outside the photo folder", "XMP path
// is not a regular file", "Backup path is outside the backup folder", "Existing backup does not
// match the original XMP", "XMP changed during export; no replacement was made", the merge's
// messages, and the operating system's wording for other file failures.
std::vector<SidecarOutcome> write_sidecars(const std::filesystem::path& root, const Json& photo,
                                           const Json& result,
                                           const std::filesystem::path& backup_dir,
                                           std::string_view profile = STANDARD_PROFILE,
                                           std::string_view label_policy = PRESERVE_LABEL,
                                           const BeforeReplace& before_replace = {});

// Removes the app's fields and keyword items from the existing sidecars of `photo`, with the
// same pre-checks, backups, replacement and outcomes as write_sidecars. Never creates a sidecar:
// an absent one gives wrote false and no error. A second call changes nothing more.
std::vector<SidecarOutcome> invalidate_sidecars(const std::filesystem::path& root,
                                                const Json& photo,
                                                const std::filesystem::path& backup_dir,
                                                const BeforeReplace& before_replace = {});

}  // namespace vantrel

#endif  // VANTREL_SIDECAR_FILES_H_
