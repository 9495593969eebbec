#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "companion/platform/system_trash.h"
#include "vantrel/errors.h"
#include "vantrel/file_read.h"

namespace fs = std::filesystem;

namespace companion {
namespace {

struct FileIdentity {
  dev_t device;
  ino_t inode;
};

std::optional<FileIdentity> identity_at(const fs::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

// The highest folder above `path` on the same file system: where a per-volume trash lives.
fs::path volume_top(const fs::path& path, dev_t device) {
  fs::path top = path.parent_path();
  while (top.has_relative_path()) {
    const auto parent = identity_at(top.parent_path());
    if (!parent || parent->device != device) break;
    top = top.parent_path();
  }
  return top;
}

// The trash folders GIO may have chosen for a file of `device` below `top`: the home trash
// and both per-volume forms of the freedesktop trash.
std::vector<fs::path> trash_folders(const fs::path& top) {
  const std::string uid = std::to_string(::getuid());
  return {fs::path(g_get_user_data_dir()) / "Trash", top / ".Trash" / uid, top / (".Trash-" + uid)};
}

// The entry of `trash`'s "files" folder that is the file `identity`, provided its trash
// information is beside it in "info".
std::optional<fs::path> entry_in(const fs::path& trash, const FileIdentity& identity) {
  vantrel::FileHandle files = vantrel::open_folder(AT_FDCWD, (trash / "files").c_str());
  if (!files) return std::nullopt;
  std::vector<vantrel::FolderEntry> entries;
  if (vantrel::list_folder(files.get(), entries) != 0) return std::nullopt;
  for (const auto& entry : entries) {
    struct stat info;
    if (::fstatat(files.get(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (info.st_dev != identity.device || info.st_ino != identity.inode) continue;
    struct stat record;
    const fs::path trash_info = trash / "info" / (entry.name + ".trashinfo");
    if (::lstat(trash_info.c_str(), &record) == 0 && S_ISREG(record.st_mode)) {
      return trash / "files" / entry.name;
    }
  }
  return std::nullopt;
}

}  // namespace

bool system_trash_available() { return true; }

std::optional<fs::path> send_to_trash(const fs::path& path) {
  const auto before = identity_at(path);
  if (!before) throw vantrel::os_error(errno, path.string());
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()),
                                                         g_object_unref);
  GError* error = nullptr;
  if (!g_file_trash(file.get(), nullptr, &error)) {
    std::string reason = error != nullptr ? error->message : "no reason given";
    g_clear_error(&error);
    throw vantrel::ValidationError("The system refused to move the original to Trash (" + reason +
                                   "): " + path.string());
  }
  for (const fs::path& trash : trash_folders(volume_top(path, before->device))) {
    if (auto found = entry_in(trash, *before)) return found;
  }
  return std::nullopt;
}

}  // namespace companion
