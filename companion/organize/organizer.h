// Organization plans: sorting reviewed originals into folders named after their focus label by
// copying them, moving them (a verified copy, then the original to the system trash) or sending
// them to the system trash. Nothing is ever overwritten or deleted permanently.
//
// Every action takes two steps. `plan` checks everything, hashes every file, fixes every
// destination and stores the plan in the catalog's `plans` table; `execute`, given back the
// plan's digest and the action's name, checks the whole plan again against the disk and the
// catalog and then does exactly what it says, file by file, recording each completed step.
#ifndef COMPANION_ORGANIZE_ORGANIZER_H_
#define COMPANION_ORGANIZE_ORGANIZER_H_

#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "companion/catalog/photo_row.h"
#include "companion/catalog/store.h"
#include "companion/core/env.h"

namespace companion {

// Sends one file, by its full path, to the system trash and returns where it now lies there
// (nullopt when it cannot be found there); throws when the system refuses.
using TrashOperation =
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)>;

// The destination folder for each focus label.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> DIRECTORIES = {{
    {"sharp", "Sharp"},
    {"slightly_soft", "Slightly soft"},
    {"missed_focus", "Missed focus"},
    {"uncertain", "Needs review"},
}};

// A plan lives this many seconds after its dry run.
inline constexpr double PLAN_LIFETIME_SECONDS = 900;

// What `destination` says for a file or plan that goes to the system trash.
inline constexpr std::string_view SYSTEM_TRASH = "System Trash";

// How far the plan being executed has got: file steps (a move counts a copy and a trash step
// per file) and bytes copied or sent to the trash.
struct OrganizeProgress {
  bool running = false;
  std::string plan_id;
  std::string action;
  int64_t files = 0;
  int64_t files_done = 0;
  int64_t bytes = 0;
  int64_t bytes_done = 0;
};

class Organizer {
 public:
  // Plans on `store` (which must outlive this), with the time of `env`, sending originals to
  // the trash through `trash`; an empty `trash` means this build has no system trash. The
  // default is the platform's system trash.
  Organizer(Store& store, Env& env, TrashOperation trash);
  Organizer(Store& store, Env& env);
  Organizer(const Organizer&) = delete;
  Organizer& operator=(const Organizer&) = delete;

  // The dry run of `action` ("COPY", "MOVE" or "TRASH" in any letter case) over `photos` (all
  // from one library and reviewed) into the folder `destination` (ignored for TRASH): the plan
  // record, members in their documented order, plus `digest` and `status` "ready". Stores the
  // plan and writes the event `organization_dry_run`. Throws ValidationError (file-safety and
  // inventory failures included) for every refusal, after writing the event
  // `organization_plan_rejected`; nothing else is stored then. Serialised by the caller's file
  // lock, like the rest of the bulk file actions.
  OrderedJson plan(const std::vector<PhotoRow>& photos, std::string_view action,
                   std::string_view destination);

  // The stored plan record plus `digest`, `status` and `outcome` (null until executed). Throws
  // NotFoundError "This organization plan was not found.". Thread-safe.
  OrderedJson get(std::string_view identifier);

  // Executes the plan once: `digest` and `confirmation` (the action's name, exactly) must match
  // it, and it must pass every check again. Returns the outcome record: `plan_id`, `action`,
  // `status` ("complete" or "failed"), `error`, `file_steps` and `finished_at`. A failed file
  // step ends the plan as "failed" (what was done stays done) and is not thrown. Throws
  // NotFoundError for an unknown plan and ValidationError for a refusal before any file was
  // touched (the plan then stays "ready"). One execution at a time, whatever the thread.
  OrderedJson execute(std::string_view identifier, std::string_view digest,
                      std::string_view confirmation);

  // The system-trash operation. Throws ValidationError TRASH_UNAVAILABLE when this build has
  // none.
  const TrashOperation& trash_backend() const;

  // The progress of the execution in hand, or of the last one. Thread-safe.
  OrganizeProgress progress() const;

 private:
  void _validate(const OrderedJson& plan);
  void _count(int64_t files, int64_t bytes);

  Store& store_;
  Env& env_;
  const TrashOperation trash_;
  std::mutex execution_lock_;
  mutable std::mutex progress_lock_;
  OrganizeProgress progress_;
};

// {"running", "plan_id", "action", "files", "files_done", "bytes", "bytes_done"}.
Json to_json(const OrganizeProgress& progress);

}  // namespace companion

#endif  // COMPANION_ORGANIZE_ORGANIZER_H_
