/*
 * Runs the path checks, opens, hashes and destination rules against real temporary folders holding
 * files, links, pipes and directories, and compares the exact refusal texts. The first tests cover
 * the shape of a path and the walk from a root to one file; later ones build on that walk for
 * batches, opened handles, checksums, sidecars and export folders. Several tests swap a file or
 * folder between or during calls, because a check on a name says nothing about what the name means
 * a moment later. Each test makes its own folders, so their order does not matter.
 */
#include "companion/files/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "companion/core/errors.h"
#include "companion/files/folder.h"
#include "tests/support/files.h"
#include "tests/support/refusal.h"
#include "tests/support/temp_folder.h"
#include "vantrel/digest.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;
using testing_support::write_file;

// Gives the message of the FileSafetyError a call throws, or an empty string when the call returns
// normally. That lets one table hold accepted and refused inputs side by side, with "" standing
// for accepted.
const auto refusal = testing_support::refusal<FileSafetyError>;

// Fills in nothing but the source paths, leaving the other fields of the record at their defaults.
// The hash and sidecar tests below therefore depend on the paths alone.
vantrel::InventoryRecord photo_of(std::vector<std::string> sources) {
  vantrel::InventoryRecord record;
  record.source_paths = std::move(sources);
  return record;
}

TEST(Files, RelativePathRules) {
  const std::string required = "A safe relative file path is required.";
  const std::string stay = "A file path must stay inside its selected folder.";
  // Two messages split the rules. An empty value, a backslash or a NUL byte is not a usable path
  // at all; empty components, ".", "..", a leading slash and a colon are refused as ways out of
  // the folder. The NUL case passes its length of 3, since the plain literal would stop at the NUL
  // and become the valid name "a".
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", required},   {"a\\b", required}, {std::string("a\0b", 3), required},
      {"a//b", stay},   {"a/", stay},       {"./a", stay},
      {"a/../b", stay}, {"/a", stay},       {"C:/x", stay},
      {"a:b", stay},    {"..", stay},
  };
  for (const auto& [value, message] : refused) {
    EXPECT_EQ(refusal([&] { relative(value); }), message) << value;
  }
  EXPECT_EQ(relative("Ride day/01.jpg"), (std::vector<std::string>{"Ride day", "01.jpg"}));
  // Only a component that is exactly ".." is refused. "..a" and "b.." are ordinary names, so a
  // search for two dots anywhere in the text would be too strict.
  EXPECT_EQ(relative("..a/b..").size(), 2u);
}

TEST(Files, InsideChecksEveryComponent) {
  TempFolder outside;
  write_file(outside / "away.jpg");
  TempFolder root;
  write_file(root / "Ride day" / "01.jpg");
  write_file(root / "plain.jpg");
  fs::create_directories(root / "folder.jpg");
  // The target really holds away.jpg, so the refusal below comes from the link in the middle of
  // the path and not from a missing file.
  fs::create_symlink(outside.path(), root / "linked");
  fs::create_symlink(outside / "away.jpg", root / "link.jpg");
  ASSERT_EQ(::mkfifo((root / "pipe.jpg").c_str(), 0600), 0);
  // Messages name the whole requested value, even when a parent component is at fault. The last
  // case has no folder "a" on disk and still gets the path-shape message, which shows that the
  // shape is judged before the disk is consulted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ride day/01.jpg", ""},
      {"nothing.jpg", "File is missing: nothing.jpg"},
      {"Ride day/02.jpg", "File is missing: Ride day/02.jpg"},
      {"linked/away.jpg", "Symbolic links and reparse points are skipped: linked/away.jpg"},
      {"link.jpg", "Symbolic links and reparse points are skipped: link.jpg"},
      {"plain.jpg/x.jpg", "A parent is not a directory: plain.jpg/x.jpg"},
      {"folder.jpg", "Not a regular file: folder.jpg"},
      {"pipe.jpg", "Not a regular file: pipe.jpg"},
      {"a/../plain.jpg", "A file path must stay inside its selected folder."},
  };
  for (const auto& [value, message] : cases) {
    EXPECT_EQ(refusal([&] { inside(root.path(), value); }), message) << value;
  }
  EXPECT_EQ(inside(root.path(), "Ride day/01.jpg"), root / "Ride day" / "01.jpg");
}

// The root must be given in its resolved spelling and still be a real folder at each call. A
// different spelling, a link in its place and a missing root all give the same message.
TEST(Files, InsideRefusesARootThatChanged) {
  TempFolder parent;
  const fs::path root = parent / "photos";
  write_file(root / "a.jpg");
  const std::string changed = "The selected folder changed. Add it again before continuing.";
  EXPECT_EQ(refusal([&] { inside(root, "a.jpg"); }), "");
  // "photos/." leads to the same folder, yet it is refused because its spelling is not the
  // resolved one.
  EXPECT_EQ(refusal([&] { inside(parent / "photos" / ".", "a.jpg"); }), changed);
  fs::rename(root, parent / "moved");
  // The link leads back to the very same folder and a.jpg is still reachable through it, so only
  // the check on the root itself can refuse this.
  fs::create_symlink(parent / "moved", root);
  EXPECT_EQ(refusal([&] { inside(root, "a.jpg"); }), changed);
  fs::remove(root);
  EXPECT_EQ(refusal([&] { inside(root, "a.jpg"); }), changed);
}

// Uses inside() as the reference for the batch call: for every value, examine_sources must give a
// state exactly when inside() accepts that value.
TEST(Files, ExamineSourcesReachesExactlyWhatInsideReaches) {
  TempFolder outside;
  write_file(outside / "away.jpg");
  TempFolder parent;
  const fs::path root = parent / "photos";
  write_file(root / "Ride day" / "01.jpg", "one");
  write_file(root / "Ride day" / "03.jpg", "three!");
  write_file(root / "Ride day" / "late" / "04.jpg", "four");
  write_file(root / "plain.jpg", "plain");
  fs::create_directories(root / "folder.jpg");
  fs::create_symlink(outside.path(), root / "linked");
  fs::create_symlink(outside / "away.jpg", root / "link.jpg");
  ASSERT_EQ(::mkfifo((root / "pipe.jpg").c_str(), 0600), 0);
  // The order is mixed on purpose for this check: files of "Ride day" are split up by other
  // folders, a nested folder follows its parent, one folder does not exist, and the first value
  // comes again at the end. A batch that groups its work by folder must still answer each position
  // separately.
  const std::vector<std::string> values = {
      "Ride day/01.jpg", "nothing.jpg",     "Ride day/02.jpg", "linked/away.jpg",
      "link.jpg",        "plain.jpg/x.jpg", "folder.jpg",      "pipe.jpg",
      "a/../plain.jpg",  "Ride day/03.jpg", "plain.jpg",       "Ride day/late/04.jpg",
      "nowhere/x.jpg",   "Ride day/01.jpg"};
  // The result runs parallel to the input, with one entry per value and an empty optional where
  // the value was refused. One bad value does not fail the batch.
  const std::vector<std::optional<SourceState>> states = examine_sources(root, values);
  ASSERT_EQ(states.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    const bool reached = refusal([&] { inside(root, values[i]); }).empty();
    ASSERT_EQ(states[i].has_value(), reached);
    if (!reached) continue;
    struct stat info;
    ASSERT_EQ(::stat((root / values[i]).c_str(), &info), 0);
    EXPECT_EQ(states[i]->size, info.st_size);
    // The seconds are widened to 64 bits before the multiplication, so the product cannot overflow
    // a narrower type. For example, 2 s and 5 ns give 2000000005.
    EXPECT_EQ(states[i]->mtime_ns,
              int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec);
  }
  // The five are "Ride day/01.jpg" counted twice, "Ride day/03.jpg", "plain.jpg" and "Ride
  // day/late/04.jpg". Without a fixed count, the loop above would also pass if both functions
  // refused everything.
  EXPECT_EQ(
      std::count_if(states.begin(), states.end(), [](const auto& s) { return s.has_value(); }), 5);

  // A root that is no longer the folder it was reaches nothing.
  fs::rename(root, parent / "moved");
  fs::create_symlink(parent / "moved", root);
  for (const auto& state : examine_sources(root, values)) EXPECT_FALSE(state.has_value());
}

TEST(Files, OpenSourceReadsTheCheckedFile) {
  TempFolder root;
  write_file(root / "a.jpg", "bytes");
  ASSERT_EQ(::mkfifo((root / "pipe.jpg").c_str(), 0600), 0);
  FileHandle file = open_source(root.path(), "a.jpg");
  char buffer[16];
  // The buffer is larger than the file, so a result of 5 means the handle stood at the start and
  // gave the whole content.
  EXPECT_EQ(::read(file.get(), buffer, sizeof buffer), 5);
  // Nothing ever writes to this pipe. An ordinary blocking open for reading would wait for a
  // writer and hang the test, so the refusal has to come without such a wait.
  EXPECT_EQ(refusal([&] { open_source(root.path(), "pipe.jpg"); }), "Not a regular file: pipe.jpg");
}

TEST(Files, FileHashMatchesKnownDigests) {
  TempFolder root;
  write_file(root / "empty.jpg", "");
  // Needs no fixtures, so this check runs even when the rest of the test is skipped.
  EXPECT_EQ(file_hash(root.path(), "empty.jpg"), vantrel::sha256_hex(""));
  const fs::path fixtures = testing_support::fixtures();
  if (fixtures.empty()) GTEST_SKIP() << "OMBRIEL_SHARED is not set; the fixture photos are absent";
  // The fixtures' own checksum list, over files of one to several 1 MiB pieces.
  std::ifstream sums(fixtures / "SHA256SUMS");
  std::string line;
  int checked = 0;
  while (std::getline(sums, line)) {
    // A line holds 64 hex digits, two separator characters and then the name, which therefore
    // starts at offset 66. A name written as "./photos/a.jpg" is reduced to "photos/a.jpg",
    // because relative() refuses a "." component.
    const std::string digest = line.substr(0, 64);
    std::string name = line.substr(66);
    if (name.rfind("./", 0) == 0) name = name.substr(2);
    // rfind with position 0 can match only at the start, which makes it a prefix test. Listed
    // files outside raw/ and photos/ are passed over.
    if (name.rfind("raw/", 0) != 0 && name.rfind("photos/", 0) != 0) continue;
    // The progress callback receives the size of each piece and not a running total, so the sum
    // must equal the file size.
    uint64_t seen = 0;
    // The starting text tells a callback that never ran from one that ran with an empty view,
    // which is what a file larger than one piece gets.
    std::string whole = "not called";
    EXPECT_EQ(file_hash(
                  fixtures, name, [&](uint64_t bytes) { seen += bytes; },
                  [&](std::string_view, int, std::string_view bytes) { whole = bytes; }),
              digest)
        << name;
    EXPECT_EQ(seen, fs::file_size(fixtures / name));
    // A file that came in one piece is handed over whole, so it need not be read again.
    EXPECT_EQ(whole, seen <= vantrel::CHUNK_SIZE ? testing_support::read_file(fixtures / name) : "")
        << name;
    ++checked;
  }
  // A missing or empty checksum list would skip the loop and check nothing, so a minimum count is
  // required.
  EXPECT_GT(checked, 5);
}

TEST(Files, FileHashCatchesChangesDuringTheRead) {
  TempFolder root;
  // Ten bytes more than one piece make the file take two reads. The first progress call then comes
  // while part of the file is still unread, and the content is too large to be handed over whole.
  const std::string two_pieces(vantrel::CHUNK_SIZE + 10, 'a');
  const std::string changed = "Source changed during checksum: photo.jpg";
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The replacement file has the same length and the same bytes as the original, so neither size
  // nor digest could reveal the swap. The growing file stays the same file with a different size,
  // and the link puts another kind of entry at the path.
  const std::vector<Case> cases = {
      {"grows",
       [&] { std::ofstream(root / "photo.jpg", std::ios::app | std::ios::binary) << "more"; }},
      {"replaced by another file",
       [&] {
         write_file(root / "other.jpg", two_pieces);
         fs::rename(root / "other.jpg", root / "photo.jpg");
       }},
      {"replaced by a link",
       [&] {
         fs::remove(root / "photo.jpg");
         fs::create_symlink("/etc/hostname", root / "photo.jpg");
       }},
  };
  // The change lands while the file is still open: after the first piece was hashed, or while
  // the caller reads more of the hashed file (which it reaches through the same descriptor).
  for (const bool while_read_also : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (while_read_also ? ", while read again" : ""));
      write_file(root / "photo.jpg", two_pieces);
      bool done = false;
      const std::string message = refusal([&] {
        // Makes the change at the first piece only; done stops it from happening again at the
        // second. In the other mode this callback does nothing and leaves the change to the reader
        // below.
        const ByteProgress on_piece = [&](uint64_t) {
          if (!done && !while_read_also) c.change();
          done = done || !while_read_also;
        };
        file_hash(root.path(), "photo.jpg", on_piece,
                  [&](std::string_view value, int fd, std::string_view whole) {
                    EXPECT_EQ(value, "photo.jpg");
                    EXPECT_EQ(whole, "");  // two pieces: not read whole
                    char first = 0;
                    // pread takes its own offset, so it reads the first byte wherever hashing left
                    // the descriptor.
                    EXPECT_EQ(::pread(fd, &first, 1, 0), 1);
                    EXPECT_EQ(first, 'a');
                    if (while_read_also) c.change();
                    done = true;
                  });
      });
      // Shows that the callback responsible for this mode was reached, so the refusal is not owed
      // to something that went wrong before the change.
      EXPECT_TRUE(done);
      if (std::string(c.name) == "replaced by a link") {
        EXPECT_EQ(message, "Symbolic links and reparse points are skipped: photo.jpg");
      } else {
        EXPECT_EQ(message, changed);
      }
      // Removes the link itself and not its target. If it stayed, the next write_file would write
      // through it to the file it points at.
      fs::remove(root / "photo.jpg");
    }
  }
}

// A scan's folders are walked once and held: later files are opened through the folder that was
// checked, so a folder swapped for a link meanwhile leads nowhere else, and each file is still
// examined on its own.
TEST(Files, LibraryFoldersReadThroughTheFoldersTheyChecked) {
  TempFolder root;
  TempFolder outside;
  write_file(root / "day1" / "a.jpg", "first");
  write_file(root / "day1" / "b.jpg", "second");
  write_file(outside / "b.jpg", "outside");
  fs::create_symlink(outside / "b.jpg", root / "day1" / "link.jpg");
  LibraryFolders folders(root.path());
  // This first call is what walks day1 and makes the object hold it. Without it, the call after
  // the swap would be the first to walk the path and would meet the link.
  EXPECT_EQ(folders.file_hash("day1/a.jpg"), vantrel::sha256_hex("first"));

  fs::rename(root / "day1", root / "moved");
  fs::create_symlink(outside.path(), root / "day1");
  // b.jpg has not been opened before, so this is a fresh open through the held folder. It finds
  // "second" in the moved folder, where going by the path again would lead to "outside".
  EXPECT_EQ(folders.file_hash("day1/b.jpg"), vantrel::sha256_hex("second"));
  // Holding the folder does not excuse the last component: a link inside it is still refused.
  EXPECT_EQ(refusal([&] { folders.file_hash("day1/link.jpg"); }),
            "Symbolic links and reparse points are skipped: day1/link.jpg");
  EXPECT_EQ(refusal([&] { folders.file_hash("day1/gone.jpg"); }), "File is missing: day1/gone.jpg");
  // A new pass walks the folders again and meets the link.
  EXPECT_EQ(refusal([&] { LibraryFolders(root.path()).file_hash("day1/b.jpg"); }),
            "Symbolic links and reparse points are skipped: day1/b.jpg");
}

TEST(Files, SourceHashesAndFingerprint) {
  TempFolder root;
  write_file(root / "b.JPG", "jpeg");
  write_file(root / "B.CR2", "raw");
  const SourceHashes hashes = source_hashes(root.path(), photo_of({"b.JPG", "B.CR2"}));
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes.begin()->first, "B.CR2");  // code point order: upper case first
  EXPECT_EQ(hashes.at("b.JPG"), vantrel::sha256_hex("jpeg"));
  // The fingerprint is the SHA-256 of compact JSON, sorted by name and without spaces. Any change
  // to order, spacing or escaping gives the same photo a different fingerprint.
  EXPECT_EQ(fingerprint(hashes),
            vantrel::sha256_hex("{\"B.CR2\":\"" + vantrel::sha256_hex("raw") + "\",\"b.JPG\":\"" +
                                vantrel::sha256_hex("jpeg") + "\"}"));

  // Non-ASCII names are escaped, beyond U+FFFF as a surrogate pair.
  const SourceHashes unicode = {{"\xC3\xA9.jpg", "1"}, {"\xF0\x9F\x98\x80.jpg", "2"}};
  // The bytes C3 A9 are U+00E9. The second name starts with U+1F600: less 0x10000 that is 0xF600,
  // whose upper ten bits 0x3D give D83D and whose lower ten bits 0x200 give DE00. The hex digits
  // are in lower case.
  EXPECT_EQ(fingerprint(unicode),
            vantrel::sha256_hex("{\"\\u00e9.jpg\":\"1\",\"\\ud83d\\ude00.jpg\":\"2\"}"));

  // One missing source fails the whole call, so a caller never gets a map that covers only some of
  // the sources.
  EXPECT_EQ(refusal([&] {
              source_hashes(root.path(), photo_of({"b.JPG", "gone.CR2"}));
            }),
            "File is missing: gone.CR2");
}

TEST(Files, Sidecars) {
  // An empty refusal means the call must succeed and return the listed sidecars; otherwise the
  // sidecars field is not looked at.
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> sources;
    std::vector<std::string> sidecars;
    std::string refusal;
  };
  // A sidecar shares the source's name without its extension, ignoring case: img_1.XMP belongs to
  // IMG_1.CR2. IMG_1.CR2.xmp has the stem "IMG_1.CR2" and so does not match. The last case needs a
  // file system that tells case apart, or both spellings would land in one file.
  const std::vector<Case> cases = {
      {"any letter case", {"IMG_1.CR2", "img_1.XMP"}, {"IMG_1.CR2"}, {"img_1.XMP"}, ""},
      {"shared by a pair, once",
       {"d/IMG_1.CR2", "d/IMG_1.JPG", "d/IMG_1.xmp"},
       {"d/IMG_1.CR2", "d/IMG_1.JPG"},
       {"d/IMG_1.xmp"},
       ""},
      {"a name with the source extension is not a sidecar",
       {"IMG_1.CR2", "IMG_1.CR2.xmp"},
       {"IMG_1.CR2"},
       {},
       ""},
      {"two spellings",
       {"IMG_1.CR2", "IMG_1.xmp", "img_1.XMP"},
       {"IMG_1.CR2"},
       {},
       "Multiple sidecars have the same name: IMG_1.CR2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    for (const std::string& file : c.files) write_file(root / file);
    if (c.refusal.empty()) {
      EXPECT_EQ(sidecars(root.path(), photo_of(c.sources)), c.sidecars);
    } else {
      EXPECT_EQ(refusal([&] { sidecars(root.path(), photo_of(c.sources)); }), c.refusal);
    }
  }
  TempFolder root;
  write_file(root / "IMG_1.CR2");
  // A directory with a sidecar's name is refused and not passed over as if no sidecar existed.
  fs::create_directories(root / "IMG_1.xmp");
  EXPECT_EQ(refusal([&] { sidecars(root.path(), photo_of({"IMG_1.CR2"})); }),
            "Not a regular file: IMG_1.xmp");
}

TEST(Files, FolderRefusesLinksAndControlCharacters) {
  TempFolder base;
  // Resolves links in the temporary path itself, so that the only link the cases meet is the one
  // made below.
  const fs::path real = fs::canonical(base.path());
  fs::create_directories(real / "photos");
  fs::create_directory_symlink(real / "photos", real / "link-to-shoot");
  const std::string link = "Choose the actual folder, rather than a symbolic link.";
  const std::string control = "A path cannot contain control characters.";
  // A C call given this text would stop at the NUL and see just the photos folder, while code
  // using the full string would see the climb to /etc. Refusing control characters removes that
  // disagreement.
  const std::string escape = (real / "photos").string() + std::string(1, '\0') + "/../../../../etc";
  // On POSIX systems a trailing slash makes the lookup follow a link, so "link-to-shoot/" would
  // look like a real folder. The slashes must be dropped before the link check, however many there
  // are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(real / "photos").string(), ""},
      {(real / "photos").string() + "/", ""},
      {(real / "link-to-shoot").string(), link},
      {(real / "link-to-shoot").string() + "/", link},
      {(real / "link-to-shoot").string() + "//", link},
      {escape, control},
      {(real / "photos").string() + "\n", control},
      {(real / "photos").string() + "\x7f", control},
  };
  for (const auto& [value, message] : cases) {
    // The inner comparison matters for accepted values only; for the others folder() throws before
    // it is made.
    EXPECT_EQ(testing_support::refusal([&] { EXPECT_EQ(folder(value), real / "photos"); }), message)
        << value;
  }
  EXPECT_EQ(testing_support::refusal([&] { safe_destination_root(escape); }), control);
}

TEST(Files, SafeDestinationRoot) {
  TempFolder base;
  const fs::path real = base.path();
  write_file(real / "file.txt");
  fs::create_directories(real / "folder" / "sub");
  fs::create_symlink(real / "nowhere", real / "broken");
  fs::create_symlink(real / "folder", real / "linked");
  EXPECT_EQ(safe_destination_root((real / "Exports" / "Prints").string()),
            real / "Exports" / "Prints");
  // Checking a destination must not create it, so a user who backs out leaves nothing behind.
  EXPECT_FALSE(fs::exists(real / "Exports"));
  // A link above the first existing folder is replaced by its target.
  EXPECT_EQ(safe_destination_root((real / "linked" / "sub" / "new").string()),
            real / "folder" / "sub" / "new");
  EXPECT_EQ(safe_destination_root((real / "folder").string() + "/"), real / "folder");
  // Walking up from the value, the first entry that exists decides. In "linked/new" that is the
  // link itself, which is refused, whereas "linked/sub/new" above stopped at the real folder sub.
  // For a new top-level folder it is "/", hence the same answer as for "/" itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  ", "Choose a destination folder first."},
      {(real / "broken" / "x").string(), "Destination contains a broken symbolic link."},
      {(real / "file.txt" / "x").string(), "Destination must be a real folder."},
      {(real / "linked").string(), "Destination must be a real folder."},
      {(real / "linked" / "new").string(), "Destination must be a real folder."},
      {"/", "Choose a photo folder, rather than a whole drive."},
      {"/new-top-level-folder-for-test", "Choose a photo folder, rather than a whole drive."},
  };
  for (const auto& [value, message] : cases) {
    EXPECT_EQ(refusal([&] { safe_destination_root(value); }), message) << value;
  }
}

TEST(Files, CheckDestination) {
  TempFolder base;
  const fs::path root = base.path();
  write_file(root / "taken.jpg");
  fs::create_directories(root / "folder");
  fs::create_symlink(root / "folder", root / "linked");
  // Parents that do not exist yet are accepted; the check stops mattering where nothing is on
  // disk.
  EXPECT_EQ(check_destination(root, "new/deeper/a.jpg"), root / "new" / "deeper" / "a.jpg");
  // Unlike the messages of inside(), these name the full path of the entry that stands in the way,
  // so "taken.jpg/a.jpg" reports taken.jpg. An existing directory counts as taken just like a
  // file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"taken.jpg",
       "Destination already exists; nothing is overwritten: " + (root / "taken.jpg").string()},
      {"folder",
       "Destination already exists; nothing is overwritten: " + (root / "folder").string()},
      {"taken.jpg/a.jpg",
       "Destination parent is not a directory: " + (root / "taken.jpg").string()},
      {"linked/a.jpg", "Destination contains a symbolic link: " + (root / "linked").string()},
      {"../a.jpg", "A file path must stay inside its selected folder."},
  };
  for (const auto& [value, message] : cases) {
    EXPECT_EQ(refusal([&] { check_destination(root, value); }), message) << value;
  }
  // A link anywhere in the root itself is refused too.
  EXPECT_EQ(refusal([&] { check_destination(root / "linked", "a.jpg"); }),
            "Destination contains a symbolic link: " + (root / "linked").string());
}

}  // namespace
}  // namespace companion
