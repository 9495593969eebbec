/*
 * Copies, moves or trashes reviewed photos and their sidecars in two stages. plan hashes the files
 * and stores a dry run with a digest; execute runs that stored plan once, when the caller returns
 * the digest and names the action. The row's status goes from "ready" to "running" to "complete"
 * or "failed", which is what makes a plan single-use. A move copies all files, rereads the copies
 * and only then trashes originals. execution_lock_ lets one run proceed at a time, while
 * progress_lock_ guards the counters that progress() may read meanwhile.
 */
#include "companion/organize/organizer.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "companion/catalog/perfect_shots.h"
#include "companion/core/clock.h"
#include "companion/core/errors.h"
#include "companion/files/files.h"
#include "companion/organize/verified_copy.h"
#include "companion/platform/system_trash.h"
#include "companion/protocol/encoding.h"
#include "vantrel/digest.h"
#include "vantrel/inventory.h"
#include "vantrel/paths.h"
#include "vantrel/text.h"

namespace fs = std::filesystem;

namespace companion {
namespace {

constexpr size_t EVENT_ERROR_LIMIT = 1200;
// Also bounds the error in the organization_failed event, which reuses the outcome's text.
constexpr size_t OUTCOME_ERROR_LIMIT = 1500;

// The members of a plan record and of its file entries, in the order they are shown; the
// catalog keeps them in canonical (sorted) order.
constexpr std::array<std::string_view, 13> PLAN_MEMBERS = {"id",
                                                           "action",
                                                           "destination",
                                                           "created_at",
                                                           "expires_at",
                                                           "photos",
                                                           "files",
                                                           "bytes",
                                                           "versions",
                                                           "entries",
                                                           "notes",
                                                           "library_id",
                                                           "perfect_shot_token"};
constexpr std::array<std::string_view, 6> OUTCOME_MEMBERS = {
    "plan_id", "action", "status", "error", "file_steps", "finished_at"};
constexpr std::array<std::string_view, 5> STEP_MEMBERS = {"source", "destination", "sha256",
                                                          "status", "photo_id"};
constexpr std::array<std::string_view, 11> ENTRY_MEMBERS = {
    "photo_id",   "root", "relative_path",    "source",           "sha256",
    "bytes",      "kind", "shared_photo_ids", "destination_root", "destination_relative",
    "destination"};

// Lets "copy" and "Copy" both select "COPY". The cast to unsigned char is needed because toupper
// is undefined for negative char values.
std::string upper_ascii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// True when the folders are equal or either one contains the other, so a destination is refused
// both inside a protected folder and above it.
bool nested(const fs::path& a, const fs::path& b) {
  return a == b || vantrel::is_within(a, b) || vantrel::is_within(b, a);
}

std::string file_name(std::string_view relative) {
  const size_t slash = relative.rfind('/');
  return std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
}

// A relative path with its last extension removed, case-folded: the name a sidecar shares with
// the photos it belongs to.
std::string stem_key(std::string_view relative) {
  // The folder stays in the key, so equal names in different folders do not meet: "Trip/IMG_1.JPG"
  // and "trip/img_1.xmp" both give "trip/img_1", while "other/img_1.xmp" does not.
  const size_t slash = relative.rfind('/');
  const std::string folder =
      slash == std::string_view::npos ? "" : std::string(relative.substr(0, slash + 1));
  const std::string name = file_name(relative);
  return vantrel::case_fold(folder + std::string(vantrel::split_name(name).stem));
}

bool is_sidecar(std::string_view relative) {
  return vantrel::folded_extension(file_name(relative)) == ".xmp";
}

// Stem key -> the inventory photos owning a source of that stem.
std::map<std::string, std::set<std::string>> stem_owners(const fs::path& root) {
  // Sets of ids, because one photo may own several sources of the same stem and must count once. A
  // set of two or more therefore means separate photos share the stem.
  std::map<std::string, std::set<std::string>> owners;
  for (const auto& record : vantrel::inventory(root)) {
    for (const auto& source : record.source_paths) owners[stem_key(source)].insert(record.id);
  }
  return owners;
}

// A missing label, one that is not text and one absent from DIRECTORIES all end in the same error.
std::string_view label_folder(const Json& effective) {
  const auto focus = effective.find("focus");
  if (focus != effective.end() && focus->is_string()) {
    for (const auto& [label, folder] : DIRECTORIES) {
      if (*focus == label) return folder;
    }
  }
  throw ValidationError("Every photo needs a focus label before organization.");
}

// Keeps fractions of a second, so an expiry can be stored as a plain number and compared directly
// with the current time.
double epoch_seconds(std::chrono::system_clock::time_point instant) {
  return std::chrono::duration<double>(instant.time_since_epoch()).count();
}

// `value`'s members named in `order` first, in that order, then any others.
template <size_t N>
OrderedJson laid_out(const Json& value, const std::array<std::string_view, N>& order) {
  OrderedJson out = OrderedJson::object();
  for (std::string_view name : order) {
    if (const auto found = value.find(name); found != value.end()) out[name] = OrderedJson(*found);
  }
  for (const auto& [name, member] : value.items()) {
    if (!out.contains(name)) out[name] = OrderedJson(member);
  }
  return out;
}

template <size_t N>
OrderedJson laid_out_each(const Json& list, const std::array<std::string_view, N>& order) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : list) out.push_back(laid_out(item, order));
  return out;
}

OrderedJson plan_shown(const Json& stored) {
  OrderedJson plan = laid_out(stored, PLAN_MEMBERS);
  plan["entries"] = laid_out_each(stored.at("entries"), ENTRY_MEMBERS);
  return plan;
}

OrderedJson outcome_shown(const Json& stored) {
  OrderedJson outcome = laid_out(stored, OUTCOME_MEMBERS);
  // An invalidated plan's outcome is written by the shortlist's clearing and has no steps.
  if (stored.contains("file_steps")) {
    outcome["file_steps"] = laid_out_each(stored.at("file_steps"), STEP_MEMBERS);
  }
  return outcome;
}

// Converting to Json first puts the members in canonical order, so the digest does not depend on
// the order they are shown in. Call it before "digest" and "status" are added to the plan, since
// they are not part of the hashed record.
std::string plan_digest(const OrderedJson& plan) {
  return vantrel::sha256_hex(vantrel::json_text(Json(plan)));
}

// The sizes must match first, because CRYPTO_memcmp reads the same number of bytes from both. Its
// running time does not reveal where the texts differ.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Uses lstat rather than stat, so a symbolic link whose target is gone still counts as present.
bool exists_at(const fs::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// One finished step, in the shape kept in the outcome's file_steps. execute adds the plan's id to
// a copy of it for the event log.
OrderedJson file_step(const OrderedJson& entry, std::string_view destination,
                      std::string_view status) {
  return OrderedJson{{"source", entry["source"]},
                     {"destination", destination},
                     {"sha256", entry["sha256"]},
                     {"status", status},
                     {"photo_id", entry["photo_id"]}};
}

// An empty function stands for a system without Trash; trash_backend turns it into an error when
// an action needs one.
TrashOperation platform_trash() {
  if (!system_trash_available()) return {};
  return [](const fs::path& path) { return send_to_trash(path); };
}

}  // namespace

// An empty `trash` is accepted: copies still work, and only Move and Trash are refused.
Organizer::Organizer(Store& store, Env& env, TrashOperation trash)
    : store_(store), env_(env), trash_(std::move(trash)) {}

Organizer::Organizer(Store& store, Env& env) : Organizer(store, env, platform_trash()) {}

const TrashOperation& Organizer::trash_backend() const {
  if (!trash_) throw ValidationError(std::string(TRASH_UNAVAILABLE));
  return trash_;
}

// Builds a dry run: checks the selection and destination, hashes each file, and stores the result
// as "ready" without changing a photo file. An empty action means COPY. A refusal at any point is
// logged as an event and rethrown, and since the row is inserted last, a refused selection leaves
// no plan behind.
OrderedJson Organizer::plan(const std::vector<PhotoRow>& photos, std::string_view action_text,
                            std::string_view destination_text) {
  const std::string action = upper_ascii(action_text.empty() ? "COPY" : action_text);
  try {
    if (action != "COPY" && action != "MOVE" && action != "TRASH") {
      throw ValidationError("Choose Copy, Move, or Trash.");
    }
    const bool trash = action == "TRASH";
    // Called for its exception alone, so a missing Trash is reported before any file is hashed.
    if (action != "COPY") trash_backend();
    // The empty case needs its own test: any_of is false for an empty list, and photos.front()
    // below requires an element.
    if (photos.empty() || std::any_of(photos.begin(), photos.end(), [](const PhotoRow& row) {
          return row.status != PhotoStatus::kComplete;
        })) {
      throw ValidationError("Only reviewed photos can be organized.");
    }
    fs::path destination;
    if (!trash) {
      destination = safe_destination_root(destination_text);
      if (nested(destination, store_.root())) {
        throw ValidationError("Choose a destination separate from the companion workspace.");
      }
    }
    const fs::path root = photos.front().root;
    for (const PhotoRow& row : photos) {
      if (row.root != photos.front().root) {
        throw ValidationError("Choose one photo folder at a time for organization.");
      }
    }
    // Covers the whole photo folder, not just the selection, so a sidecar shared with a photo that
    // was not chosen is noticed too.
    const auto owners = stem_owners(root);

    OrderedJson versions = OrderedJson::object();
    OrderedJson entries = OrderedJson::array();
    OrderedJson notes = OrderedJson::array();
    std::map<std::string, size_t> planned;  // case-folded destination -> entry index
    int64_t bytes = 0;
    for (const PhotoRow& row : photos) {
      if (!trash && nested(destination, root)) {
        throw ValidationError(
            "Choose a destination outside the source photo folder and its parent folders.");
      }
      const auto record = row.photo.get<vantrel::InventoryRecord>();
      // Hashes the sources again and compares them with those stored for the photo, so a label
      // given to older content is not applied to an edited file.
      if (Json(source_hashes(root, record)) != row.source_hashes) {
        throw ValidationError("Photo changed since review. Rescan first: " + row.relative_path);
      }
      const std::string_view folder = label_folder(row.effective);
      // _validate compares this revision with the catalog's, so a label changed after the dry run
      // stops the execution.
      versions[row.id] = row.revision;

      std::vector<std::string> files = record.source_paths;
      for (std::string& sidecar : sidecars(root, record)) {
        // A sidecar the record already lists is left out, or the photo would plan the same file
        // twice.
        if (std::find(files.begin(), files.end(), sidecar) == files.end()) {
          files.push_back(std::move(sidecar));
        }
      }
      for (const std::string& relative : files) {
        const fs::path source = inside(root, relative);
        const bool sidecar = is_sidecar(relative);
        if (sidecar) {
          const auto found = owners.find(stem_key(relative));
          // For example, "a/1.raw" and "a/1.jpg" held as two separate photos give "a/1.xmp" two
          // owners. Moving or trashing it with one photo would take it from the other, so only a
          // copy is allowed.
          if (found != owners.end() && found->second.size() > 1) {
            if (action != "COPY") {
              throw ValidationError(
                  "This sidecar is shared by separate photos: " + relative +
                  ". Use Copy, or organize those originals in your photo editor. Move and Trash "
                  "are disabled for this shared-sidecar set.");
            }
            const std::string note =
                "Shared sidecar copied unchanged; all source owners keep their original: " +
                relative;
            // Each selected owner of the sidecar reaches this line, and the note should appear
            // once.
            if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(note);
          }
        }
        // The size is summed from the pieces being hashed, so it describes exactly the bytes the
        // checksum covers.
        int64_t size = 0;
        const std::string sha256 =
            file_hash(root, relative, [&size](uint64_t piece) { size += int64_t(piece); });
        OrderedJson entry = {{"photo_id", row.id},
                             {"root", root.string()},
                             {"relative_path", relative},
                             {"source", source.string()},
                             {"sha256", sha256},
                             {"bytes", size},
                             {"kind", sidecar ? "sidecar" : "photo"}};
        if (trash) {
          entry["destination"] = SYSTEM_TRASH;
        } else {
          // The path below the photo folder is kept under the label's folder: "day1/a.jpg" becomes
          // "<label folder>/day1/a.jpg", so equal names from different subfolders stay apart.
          const std::string destination_relative = std::string(folder) + "/" + relative;
          const fs::path target = check_destination(destination, destination_relative);
          // Folding case makes "A.jpg" and "a.jpg" collide here, as they would on a file system
          // that ignores case.
          const std::string key = vantrel::case_fold(target.string());
          if (const auto earlier = planned.find(key); earlier != planned.end()) {
            OrderedJson& first = entries[earlier->second];
            // Photos with the same label that share a sidecar arrive at one target. The same
            // source with the same checksum is copied once, and the first entry collects the
            // owners: p1 and p2 give [p1, p2], and p3 then makes it [p1, p2, p3]. Skipping the
            // rest of the loop keeps the file and its bytes from being counted again.
            if (sidecar && first["kind"] == "sidecar" && first["source"] == source.string() &&
                first["sha256"] == sha256) {
              if (!first.contains("shared_photo_ids")) {
                first["shared_photo_ids"] = OrderedJson::array({first["photo_id"]});
              }
              first["shared_photo_ids"].push_back(row.id);
              continue;
            }
            throw ValidationError("Two selected files would collide: " + target.string());
          }
          // The size before the push_back below is the index this entry will get.
          planned.emplace(key, entries.size());
          entry["destination_root"] = destination.string();
          entry["destination_relative"] = destination_relative;
          entry["destination"] = target.string();
        }
        bytes += size;
        entries.push_back(std::move(entry));
      }
    }

    const auto created = env_.wall_now();
    OrderedJson plan = OrderedJson::object();
    plan["id"] = random_uuid_hex();
    plan["action"] = action;
    plan["destination"] = trash ? std::string(SYSTEM_TRASH) : destination.string();
    plan["created_at"] = timestamp(created);
    plan["expires_at"] = epoch_seconds(created) + PLAN_LIFETIME_SECONDS;
    plan["photos"] = photos.size();
    plan["files"] = entries.size();
    plan["bytes"] = bytes;
    plan["versions"] = std::move(versions);
    plan["entries"] = std::move(entries);
    plan["notes"] = std::move(notes);
    plan["library_id"] = photos.front().library_id;
    const std::string token = perfect_shot_token(store_, photos.front().library_id);
    // A null token tells _validate that there was no shortlist to compare with.
    plan["perfect_shot_token"] = token.empty() ? OrderedJson(nullptr) : OrderedJson(token);

    // Computed before `plan` is laid out for display and given its "digest" and "status", so it
    // covers exactly the record stored below.
    const std::string digest = plan_digest(plan);
    store_.connection([&](Connection& db) {
      db.run(
          "INSERT INTO plans (id, digest, plan, status, outcome, created) VALUES (?, ?, ?, ?, ?, "
          "?)",
          plan["id"].get<std::string>(), digest, Json(plan), "ready", nullptr,
          timestamp(env_.wall_now()));
    });
    store_.event("organization_dry_run", Json{{"plan_id", plan["id"]},
                                              {"action", action},
                                              {"photos", plan["photos"]},
                                              {"files", plan["files"]}});
    // Shown as get shows it, so the dry run and the stored plan read alike.
    OrderedJson shown = plan_shown(Json(plan));
    shown["digest"] = digest;
    shown["status"] = "ready";
    return shown;
  } catch (const std::exception& failure) {
    // Logging has its own try, because an exception from it would otherwise replace the refusal.
    try {
      store_.event("organization_plan_rejected",
                   Json{{"action", action},
                        {"error", vantrel::first_characters(failure.what(), EVENT_ERROR_LIMIT)}});
    } catch (const std::exception&) {
      // The refusal itself is what the user needs to see.
    }
    // The inner handler has ended by now, so this rethrows the original failure with its own type.
    throw;
  }
}

// Rebuilds the shown form from the stored record. "digest", "status" and "outcome" come from their
// own columns, and the outcome is null until a run has finished or the plan has been invalidated.
OrderedJson Organizer::get(std::string_view identifier) {
  return store_.connection([&](Connection& db) {
    Statement row = db.query("SELECT digest, plan, status, outcome FROM plans WHERE id = ?",
                             std::string(identifier));
    if (!row.step()) throw NotFoundError("This organization plan was not found.");
    OrderedJson plan = plan_shown(row.json("plan"));
    plan["digest"] = row.text("digest");
    plan["status"] = row.text("status");
    const Json outcome = row.json("outcome");
    plan["outcome"] = outcome.is_null() ? OrderedJson(nullptr) : outcome_shown(outcome);
    return plan;
  });
}

// Checks that what the dry run described still holds, throwing at the first difference. It changes
// nothing. The catalog checks come first and the costly rereading of each file last.
void Organizer::_validate(const OrderedJson& plan) {
  if (plan["status"] != "ready") {
    throw ValidationError("This plan has already been used. Create a new dry run.");
  }
  if (epoch_seconds(env_.wall_now()) > plan["expires_at"].get<double>()) {
    throw ValidationError("This dry run expired. Create a fresh plan before continuing.");
  }
  if (!plan["perfect_shot_token"].is_null() &&
      perfect_shot_token(store_, plan["library_id"].get<std::string>()) !=
          plan["perfect_shot_token"]) {
    throw ValidationError(
        "The Perfect Shot shortlist changed after this dry run. Create a fresh plan.");
  }
  for (const auto& [id, revision] : plan["versions"].items()) {
    // A photo also becomes inactive when another plan has trashed all its planned files, so
    // overlapping plans are stopped here.
    const PhotoRow row = store_.photo(id);
    if (row.active == 0 || row.status != PhotoStatus::kComplete || row.revision != revision) {
      throw ValidationError(
          "A selected photo or label changed after the dry run. Create a fresh plan.");
    }
  }
  const bool trash = plan["action"] == "TRASH";
  for (const auto& entry : plan["entries"]) {
    const std::string source = entry["source"];
    if (file_hash(entry["root"].get<std::string>(), entry["relative_path"].get<std::string>()) !=
        entry["sha256"]) {
      throw ValidationError("Source checksum changed: " + source);
    }
    if (!trash) {
      // Called only for what it throws; the path it returns is not needed.
      check_destination(entry["destination_root"].get<std::string>(),
                        entry["destination_relative"].get<std::string>());
    }
  }
}

// Takes files and bytes separately because a copy reports its bytes piece by piece and its file
// only once finished.
void Organizer::_count(int64_t files, int64_t bytes) {
  std::scoped_lock hold(progress_lock_);
  progress_.files_done += files;
  progress_.bytes_done += bytes;
}

// Returns a copy made under the lock, so the counters in it belong to the same moment.
OrganizeProgress Organizer::progress() const {
  std::scoped_lock hold(progress_lock_);
  return progress_;
}

// Runs a stored plan. A wrong digest, a failed validation or a missing Trash throws while the plan
// is still "ready". Once it is "running", a failure in the file work is caught and returned as a
// "failed" outcome listing the steps already done; those steps are not undone, and the plan cannot
// run again.
OrderedJson Organizer::execute(std::string_view identifier, std::string_view digest,
                               std::string_view confirmation) {
  std::scoped_lock hold(execution_lock_);
  const OrderedJson plan = get(identifier);
  const std::string id = plan["id"];
  const std::string action = plan["action"];
  // The confirmation must match the stored upper-case action exactly: "MOVE" passes and "move"
  // does not.
  if (!same_text(digest, plan["digest"].get<std::string>()) || confirmation != action) {
    throw ValidationError("Confirm the action shown in this exact dry-run plan.");
  }
  try {
    _validate(plan);
    if (action != "COPY") trash_backend();
  } catch (const std::exception& failure) {
    store_.event("organization_validation_failed",
                 Json{{"plan_id", id},
                      {"error", vantrel::first_characters(failure.what(), EVENT_ERROR_LIMIT)}});
    throw;
  }
  // The status test and the change happen in one statement, so of two callers who both read
  // "ready" only one changes a row; the other gets 0 and is refused.
  const bool started = store_.connection([&](Connection& db) {
    return db.run("UPDATE plans SET status = 'running' WHERE id = ? AND status = 'ready'", id) == 1;
  });
  if (!started) throw ValidationError("This plan has already been used. Create a new dry run.");

  const OrderedJson& entries = plan["entries"];
  const bool copies = action != "TRASH";
  const bool trashes = action != "COPY";
  {
    std::scoped_lock progress_hold(progress_lock_);
    const int64_t bytes = plan["bytes"];
    // A move handles each file twice, once to copy and once to trash: 3 files of 10 MB altogether
    // give totals of 6 files and 20 MB.
    progress_ = {.running = true,
                 .plan_id = id,
                 .action = action,
                 .files = int64_t(entries.size()) * (copies && trashes ? 2 : 1),
                 .bytes = bytes * (copies && trashes ? 2 : 1)};
  }
  // Its destructor clears `running` on every way out, exceptions included. It takes progress_lock_
  // itself, which is why the block above releases that lock first.
  struct Finished {
    Organizer& organizer;
    ~Finished() {
      std::scoped_lock hold(organizer.progress_lock_);
      organizer.progress_.running = false;
    }
  } finished{*this};

  OrderedJson steps = OrderedJson::array();
  std::string error;
  try {
    if (copies) {
      for (const auto& entry : entries) {
        verified_copy({.source_root = entry["root"].get<std::string>(),
                       .source_relative = entry["relative_path"].get<std::string>(),
                       .destination_root = entry["destination_root"].get<std::string>(),
                       .destination_relative = entry["destination_relative"].get<std::string>(),
                       .sha256 = entry["sha256"].get<std::string>()},
                      [this](uint64_t piece) { _count(0, int64_t(piece)); });
        steps.push_back(file_step(entry, entry["destination"].get<std::string>(), "copied"));
        // Adds no bytes, since the callback above has already counted them.
        _count(1, 0);
        OrderedJson detail = steps.back();
        detail["plan_id"] = id;
        store_.event("file_copied", Json(detail));
      }
    }
    // Rereads all the copies before the first original goes, so one bad copy leaves every original
    // in place.
    if (copies && trashes) {
      for (const auto& entry : entries) {
        if (file_hash(entry["destination_root"].get<std::string>(),
                      entry["destination_relative"].get<std::string>()) != entry["sha256"]) {
          throw ValidationError("A destination changed before the move completed.");
        }
      }
    }
    if (trashes) {
      const TrashOperation& send = trash_backend();
      for (const auto& entry : entries) {
        const fs::path root = entry["root"].get<std::string>();
        const std::string relative = entry["relative_path"];
        // Trashing earlier entries takes time, so each source is hashed again just before its own
        // turn.
        if (file_hash(root, relative) != entry["sha256"]) {
          throw ValidationError("A source changed before it could be sent to Trash.");
        }
        const fs::path source = inside(root, relative);
        const auto in_trash = send(source);
        // Needs both signs of success: a result from the Trash operation and nothing left at the
        // old path.
        if (!in_trash || exists_at(source)) {
          throw ValidationError("The system did not confirm moving the original to Trash.");
        }
        steps.push_back(file_step(entry, SYSTEM_TRASH, "original_in_trash"));
        // Trashing reports no pieces, so the whole size is added at once.
        _count(1, entry["bytes"].get<int64_t>());
        OrderedJson detail = steps.back();
        detail["plan_id"] = id;
        store_.event("file_trashed", Json(detail));
      }
    }
  } catch (const std::exception& failure) {
    error = vantrel::first_characters(failure.what(), OUTCOME_ERROR_LIMIT);
    store_.event("organization_failed",
                 Json{{"plan_id", id}, {"error", error}, {"completed_file_steps", steps.size()}});
  }

  // Runs after a failure too. A photo is made inactive only when all its planned files reached the
  // Trash: with two of three gone it stays active, while photos finished before the failure are
  // still retired.
  if (trashes) {
    std::map<std::string, std::set<std::string>> planned, trashed;
    for (const auto& entry : entries) {
      planned[entry["photo_id"].get<std::string>()].insert(entry["source"].get<std::string>());
    }
    for (const auto& step : steps) {
      if (step["status"] == "original_in_trash") {
        trashed[step["photo_id"].get<std::string>()].insert(step["source"].get<std::string>());
      }
    }
    for (const auto& [photo, revision] : plan["versions"].items()) {
      if (planned[photo] == trashed[photo]) store_.update(photo, Json{{"active", 0}});
    }
  }

  const std::string status = error.empty() ? "complete" : "failed";
  OrderedJson outcome = {{"plan_id", id},       {"action", action},
                         {"status", status},    {"error", error},
                         {"file_steps", steps}, {"finished_at", timestamp(env_.wall_now())}};
  // Status and outcome are written in one statement, so a finished status does not appear without
  // its outcome.
  store_.connection([&](Connection& db) {
    db.run("UPDATE plans SET status = ?, outcome = ? WHERE id = ?", status, Json(outcome), id);
  });
  store_.event("organization_finished",
               Json{{"plan_id", id}, {"status", status}, {"action", action}});
  return outcome;
}

// For a move, `files` and `bytes` cover both passes, so they are twice the plan's own figures.
Json to_json(const OrganizeProgress& progress) {
  return Json{{"running", progress.running},       {"plan_id", progress.plan_id},
              {"action", progress.action},         {"files", progress.files},
              {"files_done", progress.files_done}, {"bytes", progress.bytes},
              {"bytes_done", progress.bytes_done}};
}

}  // namespace companion
