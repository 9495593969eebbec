#include "companion/review/previews.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>
#include <thread>

#include "companion/review/source_check.h"
#include "vantrel/decode.h"
#include "vantrel/errors.h"
#include "vantrel/file_read.h"
#include "vantrel/file_write.h"
#include "vantrel/overview.h"
#include "vantrel/paths.h"

namespace companion {

namespace fs = std::filesystem;
using vantrel::ValidationError;

namespace {

const char kLinkRefused[] = "A preview cannot be a symbolic link.";

// The file "{identifier}.jpg" in the workspace folder `folder`, after checking that both name
// a preview. Throws "Invalid preview address." otherwise.
fs::path preview_file(const Store& store, std::string_view identifier, std::string_view folder) {
  const bool hex = identifier.size() == 64 &&
                   identifier.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  if (!hex || (folder != "previews" && folder != "thumbnails")) {
    throw ValidationError("Invalid preview address.");
  }
  return store.root() / std::string(folder) / (std::string(identifier) + ".jpg");
}

// The cached file's bytes, or nullopt when there is none. Never follows a link.
std::optional<std::string> read_cached(const fs::path& file) {
  vantrel::FileHandle handle = vantrel::open_no_follow(AT_FDCWD, file.c_str());
  if (!handle) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throw ValidationError(kLinkRefused);
    throw vantrel::os_error(errno, file.string());
  }
  return vantrel::read_up_to(handle.get(), std::numeric_limits<size_t>::max() - 1, file);
}

std::string thread_number() {
  std::ostringstream text;
  text << std::this_thread::get_id();
  return text.str();
}

const char* cache_folder(bool large) { return large ? "previews" : "thumbnails"; }

}  // namespace

bool preview_cached(const Store& store, const PhotoRow& row, bool large) {
  std::error_code error;
  return fs::symlink_status(preview_file(store, row.id, cache_folder(large)), error).type() ==
         fs::file_type::regular;
}

std::string preview(Store& store, const PhotoRow& row, bool large,
                    std::chrono::milliseconds decode_wait) {
  const std::string folder = cache_folder(large);
  const fs::path file = preview_file(store, row.id, folder);
  if (vantrel::is_link(file.parent_path()) || vantrel::is_link(file)) {
    throw ValidationError(kLinkRefused);
  }
  if (std::optional<std::string> cached = read_cached(file)) return *cached;

  const char* changed = "This photo changed. Rescan its folder to refresh the preview.";
  std::string bytes;
  {
    // The decoded photo lives only in this scope, paid for by `grant` from the one decode
    // budget: a full frame is up to 195 MB, and a page of thumbnails asks for dozens together.
    DecodeBudget::Grant grant;
    const vantrel::DecodeAdmission admit = admission(decode_budget(), grant, decode_wait);
    // The photo is hashed as it is decoded: one read proves and serves the bytes.
    if (large) {
      bytes = vantrel::make_overview(decode_checked_primary(row, 0, admit, changed).image,
                                     PREVIEW_EDGE);
    } else {
      const vantrel::ReducedImage reduced =
          decode_checked_primary(row, THUMBNAIL_EDGE, admit, changed);
      bytes = vantrel::make_overview(
          reduced.image,
          vantrel::overview_size(reduced.full.width, reduced.full.height, THUMBNAIL_EDGE));
    }
  }
  // The photo's other files (a RAW's paired JPEG, a sidecar) must still be what the scan saw.
  check_other_sources(row, changed);
  save_preview(store, row.id, bytes, folder);
  return bytes;
}

void save_preview(Store& store, std::string_view identifier, std::string_view bytes,
                  std::string_view folder) {
  const fs::path target = preview_file(store, identifier, folder);
  const fs::path directory = target.parent_path();
  std::error_code error;
  if (vantrel::is_link(directory) || fs::canonical(directory, error) != directory || error) {
    throw ValidationError("The preview folder changed.");
  }
  if (vantrel::is_link(target)) throw ValidationError(kLinkRefused);

  const fs::path temporary =
      directory / ("." + std::string(identifier) + "." + thread_number() + ".tmp");
  // Whatever happens below, the temporary file does not outlive this call.
  struct Cleanup {
    const fs::path& path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{temporary};

  vantrel::FileHandle handle(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!handle) throw vantrel::os_error(errno, temporary.string());
  vantrel::write_all(handle.get(), bytes, temporary);
  if (::fsync(handle.get()) != 0) throw vantrel::os_error(errno, temporary.string());
  handle.close();
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    throw vantrel::os_error(errno, target.string());
}

}  // namespace companion
