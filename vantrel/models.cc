/*
 * Locates the model files and checks their digests, keeping computed digests in memory.
 * model_matches stats the file, looks its path up in digest_cache, and hashes the contents only
 * when the entry is absent or holds another version. The chosen folder and the cache have separate
 * mutexes, and no function holds both.
 */
#include "vantrel/models.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "vantrel/digest.h"
#include "vantrel/errors.h"

namespace vantrel {
namespace {

std::mutex folder_mutex;
std::filesystem::path chosen_folder;

struct CachedDigest {
  ModelFileVersion version;
  std::string sha256;
};

std::mutex digest_mutex;
std::map<std::string, CachedDigest> digest_cache;

[[noreturn]] void throw_unreadable(const std::filesystem::path& path, int error) {
  throw std::runtime_error("Cannot read the detector model file " + path.string() + ": " +
                           os_message(error));
}

std::string file_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw_unreadable(path, errno);
  Sha256 digest;
  char buffer[1 << 16];
  // The last read usually falls short and sets failbit, so gcount() is what keeps the tail:
  // 100,000 bytes arrive as 65,536 and then 34,464.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    digest.update(buffer, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw_unreadable(path, errno);
  return digest.hex_digest();
}

}  // namespace

ModelFileVersion model_file_version(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw_unreadable(path, errno);
  return {static_cast<int64_t>(info.st_size),
          static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::filesystem::path models_folder() {
  {
    std::lock_guard lock(folder_mutex);
    if (!chosen_folder.empty()) return chosen_folder;
  }
  // With an error code passed, a failed read_symlink yields an empty path instead of throwing, and
  // the result is then the relative path "models".
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return program.parent_path() / "models";
}

void set_models_folder(std::filesystem::path folder) {
  std::lock_guard lock(folder_mutex);
  chosen_folder = std::move(folder);
}

bool model_matches(const std::filesystem::path& path, std::string_view expected_sha256) {
  // Taken before hashing: if the file is replaced meanwhile, the digest is stored under the old
  // version and the next call hashes again.
  const ModelFileVersion version = model_file_version(path);
  const std::string key = path.string();
  {
    std::lock_guard lock(digest_mutex);
    auto found = digest_cache.find(key);
    if (found != digest_cache.end() && found->second.version == version) {
      return found->second.sha256 == expected_sha256;
    }
  }
  std::string sha256 = file_sha256(path);
  const bool matches = sha256 == expected_sha256;
  std::lock_guard lock(digest_mutex);
  digest_cache[key] = {version, std::move(sha256)};
  return matches;
}

}  // namespace vantrel
