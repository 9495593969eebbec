/*
 * Checks how a photo folder becomes a sorted list of records, one per photo, and how a record's
 * sources are hashed. inventory walks the tree, groups files that share a folder and a case-folded
 * stem, and derives each id from the source paths alone. content_fingerprint later reopens those
 * paths and hashes their names and bytes, so it notices edits that the id ignores. The tests build
 * real folders, including links, pipes, names that are not UTF-8, locked folders and very deep
 * nesting. A problem that would hide photos ends the inventory with an error and no partial list.
 */
#include "vantrel/inventory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "vantrel/digest.h"
#include "vantrel/errors.h"
#include "vantrel/text.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;
using testing_support::write_file;

// What a test expects of one record; unset members are not checked.
struct Expected {
  std::string relative_path;
  std::vector<std::string> source_paths;
  std::optional<std::string> preview_path;
  std::string format;
  // A case that leaves these two out expects an unpaired record that is ready.
  bool paired = false;
  std::string ingest_status = "ready";
};

TEST(Text, CaseFoldingAndOrder) {
  // Full folding may lengthen a string: the sharp s becomes two letters, which later lets
  // STRASSE.CR2 pair with a JPEG spelled the other way.
  EXPECT_EQ(case_fold("Straße"), "strasse");
  EXPECT_EQ(case_fold("IMG_0001.CR2"), "img_0001.cr2");
  EXPECT_EQ(case_fold("\u212A"), "k");  // KELVIN SIGN
  EXPECT_EQ(case_fold("\xCE\xA3"), "\xCF\x83");
  EXPECT_THROW(case_fold("a\xff"), ValidationError);
  // The literal is split because a hex escape takes in each hex digit that follows, and b is one.
  EXPECT_EQ(utf8_sanitized("a\xff"
                           "b"),
            "a\uFFFDb");
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));  // a surrogate written as UTF-8
  EXPECT_EQ(upper_case(".cr2"), ".CR2");
  EXPECT_TRUE(folded_less("A.JPG", "a.jpg"));  // equal folded, then code point order
  EXPECT_TRUE(folded_less("a/1.jpg", "B/1.jpg"));
  EXPECT_TRUE(folded_less("z.jpg", "\xC3\xA9.jpg"));  // code point, not locale order
}

TEST(Inventory, PairsAndSeparatesPhotos) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<Expected> records;
  };
  const std::vector<Case> cases = {
      {"raw and jpeg twin",
       {"IMG_1.CR2", "IMG_1.JPG"},
       {{"IMG_1.CR2", {"IMG_1.CR2", "IMG_1.JPG"}, "IMG_1.JPG", "CR2", true}}},
      {"two raws",
       {"IMG_1.DNG", "IMG_1.CR2"},
       {{"IMG_1.CR2", {"IMG_1.CR2", "IMG_1.DNG"}, std::nullopt, "CR2", false}}},
      {"tif and tiff, png and jpg stay apart",
       {"a.tif", "a.tiff", "b.png", "b.jpg"},
       {{"a.tif", {"a.tif"}, std::nullopt, "TIF"},
        {"a.tiff", {"a.tiff"}, std::nullopt, "TIFF"},
        {"b.jpg", {"b.jpg"}, std::nullopt, "JPG"},
        {"b.png", {"b.png"}, std::nullopt, "PNG"}}},
      {"case variants of one name",
       {"a.jpg", "A.JPG"},
       {{"A.JPG", {"A.JPG", "a.jpg"}, std::nullopt, "JPG"}}},
      {"full case folding joins stems",
       {"STRASSE.CR2", "straße.jpg"},
       {{"STRASSE.CR2", {"STRASSE.CR2", "straße.jpg"}, "straße.jpg", "CR2", true}}},
      {"an edit does not join its raw",
       {"IMG_0001.CR2", "IMG_0001.edit.jpg"},
       {{"IMG_0001.CR2", {"IMG_0001.CR2"}, std::nullopt, "CR2"},
        {"IMG_0001.edit.jpg", {"IMG_0001.edit.jpg"}, std::nullopt, "JPG"}}},
      {"same names in two folders, case-folded folder order",
       {"B/1.jpg", "a/1.jpg", "a/1.nef"},
       {{"a/1.nef", {"a/1.jpg", "a/1.nef"}, "a/1.jpg", "NEF", true},
        {"B/1.jpg", {"B/1.jpg"}, std::nullopt, "JPG"}}},
      {"unsupported raw beside its jpeg",
       {"clip.R3D", "clip.jpg"},
       {{"clip.R3D", {"clip.jpg", "clip.R3D"}, "clip.jpg", "R3D", true, "unsupported"}}},
      {"lone heic",
       {"photo.heic"},
       {{"photo.heic", {"photo.heic"}, std::nullopt, "HEIC", false, "unsupported"}}},
      {"non-photos and names without extensions are ignored",
       {"notes.txt", "clip.mp4", "jpg", "frame.", "x.jpeg"},
       {{"x.jpeg", {"x.jpeg"}, std::nullopt, "JPEG"}}},
      {"hidden names are skipped at any depth",
       {".hidden.jpg", ".cache/a.jpg", "sub/.b.jpg", "sub/c.jpg"},
       {{"sub/c.jpg", {"sub/c.jpg"}, std::nullopt, "JPG"}}},
      {"newlines and colons are kept",
       {"line\nbreak.jpg", "a:b.jpg"},
       {{"a:b.jpg", {"a:b.jpg"}, std::nullopt, "JPG"},
        {"line\nbreak.jpg", {"line\nbreak.jpg"}, std::nullopt, "JPG"}}},
      {"empty folder", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    // Each file holds its own relative path as content, so the expected size below is just the
    // length of that path. The case-variant row needs a file system that tells a.jpg from A.JPG.
    for (const std::string& file : c.files) write_file(root / file, file);
    const std::vector<InventoryRecord> records = inventory(root.path());
    ASSERT_EQ(records.size(), c.records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      const InventoryRecord& got = records[i];
      const Expected& want = c.records[i];
      EXPECT_EQ(got.relative_path, want.relative_path);
      EXPECT_EQ(got.source_paths, want.source_paths);
      EXPECT_EQ(got.preview_path, want.preview_path);
      EXPECT_EQ(got.format, want.format);
      EXPECT_EQ(got.paired, want.paired);
      EXPECT_EQ(got.ingest_status, want.ingest_status);
      // An error text is present exactly when the format is unsupported; a ready record has none.
      EXPECT_EQ(got.ingest_error.has_value(), want.ingest_status == "unsupported");
      ASSERT_EQ(got.stat_meta.size(), got.source_paths.size());
      for (size_t s = 0; s < got.stat_meta.size(); ++s) {
        // stat_meta runs parallel to source_paths, so entry s describes source s.
        EXPECT_EQ(got.stat_meta[s].path, got.source_paths[s]);
        EXPECT_EQ(got.stat_meta[s].size, static_cast<int64_t>(got.source_paths[s].size()));
      }
    }
  }
}

TEST(Inventory, SkipsLinksAndSpecialFilesWithoutFollowingThem) {
  TempFolder outside;
  write_file(outside / "away.jpg");
  write_file(outside / "folder" / "deep.jpg");
  TempFolder root;
  write_file(root / "real.jpg");
  fs::create_symlink(outside / "away.jpg", root / "link.jpg");
  fs::create_symlink(outside / "folder", root / "linked folder");
  fs::create_symlink(root / "real.jpg", root / "real.cr2");  // a link never pairs either
  // The name looks like a photo, but the entry is not a regular file. Opening it for reading would
  // wait for a writer, so it has to be passed over by type.
  ASSERT_EQ(::mkfifo((root / "pipe.jpg").c_str(), 0600), 0);
  const std::vector<InventoryRecord> records = inventory(root.path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source_paths, std::vector<std::string>{"real.jpg"});
  EXPECT_FALSE(records[0].paired);
}

TEST(Inventory, RecordFormIdAndMetadata) {
  TempFolder parent;
  const fs::path root = parent / ".Hidden library";  // only names inside the root are judged
  write_file(root / "Ride day" / "01.jpg", "12345");
  const std::vector<InventoryRecord> records = inventory(root);
  ASSERT_EQ(records.size(), 1u);
  const InventoryRecord& record = records[0];
  // The id is the SHA-256 of the source paths written as a compact JSON array, here with one
  // element.
  EXPECT_EQ(record.id, sha256_hex("[\"Ride day/01.jpg\"]"));
  struct stat info;
  ASSERT_EQ(::stat((root / "Ride day" / "01.jpg").c_str(), &info), 0);
  // Widening to 64 bits before multiplying keeps the nanosecond count from overflowing where the
  // seconds type is narrower.
  const int64_t mtime = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
  const Json json = record;
  // The text is compared whole, which fixes the key order, the lack of spaces and the explicit
  // null for a photo without a preview.
  EXPECT_EQ(json_text(json),
            "{\"format\":\"JPG\",\"id\":\"" + record.id +
                "\",\"ingest_status\":\"ready\",\"paired\":false,\"preview_path\":null,"
                "\"relative_path\":\"Ride day/01.jpg\",\"source_paths\":[\"Ride day/01.jpg\"],"
                "\"stat_meta\":[{\"mtime_ns\":" +
                std::to_string(mtime) + ",\"path\":\"Ride day/01.jpg\",\"size\":5}]}");
  EXPECT_EQ(json.get<InventoryRecord>(), record);
  // Malformed JSON records must surface as the library's own error type, not the JSON parser's.
  EXPECT_THROW(Json::parse(R"({"id":1})").get<InventoryRecord>(), ValidationError);

  // The id hashes the JSON text of the paths, with a newline in its short escape.
  write_file(root / "a\nb.jpg");
  // Index 0 is the new file, since "a" sorts before "ride day" once folded.
  EXPECT_EQ(inventory(root)[0].id, sha256_hex("[\"a\\nb.jpg\"]"));
}

TEST(Inventory, UnsupportedMessage) {
  TempFolder root;
  write_file(root / "clip.R3D");
  const std::vector<InventoryRecord> records = inventory(root.path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(*records[0].ingest_error,
            ".R3D is not supported by this decoder. Export a full-resolution JPEG or TIFF in your "
            "photo editor and review that export; the original is preserved.");
}

TEST(Inventory, IdFollowsTheSetOfPathsNotTheBytes) {
  TempFolder root;
  write_file(root / "IMG_1.CR2", "raw");
  const std::string alone = inventory(root.path())[0].id;
  write_file(root / "IMG_1.CR2", "different raw bytes");
  // New bytes leave the id alone, but a JPEG twin adds a second path to the hashed list and so
  // gives the photo a new id.
  EXPECT_EQ(inventory(root.path())[0].id, alone);
  write_file(root / "IMG_1.JPG");
  EXPECT_NE(inventory(root.path())[0].id, alone);
}

TEST(Inventory, Failures) {
  TempFolder root;
  write_file(root / "file.jpg");
  try {
    inventory(root / "missing");
    // Reached only if nothing was thrown. It records a failure without throwing, so the handler
    // below does not swallow it.
    ADD_FAILURE() << "a missing root was accepted";
  } catch (const ValidationError& error) {
    EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos);
  }
  try {
    inventory(root / "file.jpg");
    ADD_FAILURE() << "a file was accepted as root";
  } catch (const ValidationError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Photo folder is not a directory: " + (root / "file.jpg").string());
  }

  // A photo whose name has no UTF-8 form ends the inventory; any other such name is ignored.
  write_file(root / "notes\xff.txt");
  EXPECT_EQ(inventory(root.path()).size(), 1u);
  write_file(root / "bad\xff.jpg");
  EXPECT_THROW(inventory(root.path()), ValidationError);
}

TEST(Inventory, UnlistableFolderEndsTheWholeInventory) {
  TempFolder root;
  write_file(root / "a.jpg");
  write_file(root / "locked" / "b.jpg");
  fs::permissions(root / "locked", fs::perms::none);
  // Permission bits do not stop a process that may override them, such as root, so the refusal
  // shows only while that power is absent.
  testing_support::without_read_override([&] {
    try {
      inventory(root.path());
      ADD_FAILURE() << "an unreadable folder was walked past";
    } catch (const ImageLoadError& error) {
      EXPECT_EQ(std::string(error.what()), "Cannot read part of the photo folder: " +
                                               (root / "locked").string() + ": Permission denied");
    }
  });
  // Access is given back so that the folder's contents can be removed when the test ends.
  fs::permissions(root / "locked", fs::perms::owner_all);
}

// A chain of `depth` folders named "d" below `root`, with "deep.jpg" in the last one; built
// and removed level by level, since its paths are far longer than any path the system takes.
class FolderChain {
 public:
  // Works from directory descriptors and one-letter names, so the length of the full path never
  // matters. A failed open ends the loop with a negative descriptor and leaves deep.jpg out.
  FolderChain(const fs::path& root, int depth) : root_(root) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth && fd >= 0; ++level) {
      ::mkdirat(fd, "d", 0700);
      // The child is opened before its parent is closed, so at most two descriptors are held at a
      // time, however deep the chain.
      const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    if (fd >= 0) {
      ::close(::openat(fd, "deep.jpg", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ::close(fd);
    }
  }
  ~FolderChain() {
    // Down to the bottom, then up through ".." removing each level behind.
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int depth = 0;
    // Descends until there is no further "d", counting the levels. On leaving the loop fd still
    // refers to the deepest folder, because a failed open is never assigned to it.
    for (int next; fd >= 0 && (next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0;
         ++depth) {
      ::close(fd);
      fd = next;
    }
    if (fd < 0) return;
    ::unlinkat(fd, "deep.jpg", 0);
    for (; depth > 0; --depth) {
      // A folder can be removed only when empty and by its name in the parent. The walk therefore
      // steps up first and then unlinks the "d" it came from, whose own contents went in the round
      // before.
      const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = parent;
      ::unlinkat(fd, "d", AT_REMOVEDIR);
    }
    ::close(fd);
  }

 private:
  fs::path root_;
};

TEST(Inventory, NestingIsBoundedWithAClearRefusal) {
  struct Case {
    int depth;
    bool refused;
  };
  // Exactly the limit must pass and one level more must be refused. The third depth, far beyond
  // both, must end in the same refusal.
  for (const Case item : {Case{static_cast<int>(MAX_FOLDER_DEPTH), false},
                          Case{static_cast<int>(MAX_FOLDER_DEPTH) + 1, true}, Case{20000, true}}) {
    SCOPED_TRACE(item.depth);
    TempFolder root;
    // Declared after root, so it is destroyed first and takes the chain apart while the root
    // folder still exists.
    FolderChain chain(root.path(), item.depth);
    try {
      const std::vector<InventoryRecord> records = inventory(root.path());
      EXPECT_FALSE(item.refused);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_TRUE(records[0].relative_path.ends_with("/d/deep.jpg"));
    } catch (const ValidationError& error) {
      EXPECT_TRUE(item.refused);
      // Finding the text at position 0 makes this a prefix check, since the rest of the message
      // depends on the path.
      EXPECT_EQ(std::string(error.what())
                    .rfind("This photo folder is nested more than 128 levels "
                           "deep, which is not supported: d/d/",
                           0),
                0u)
          << error.what();
    }
  }
}

TEST(ContentFingerprint, CoversNamesAndEveryByte) {
  TempFolder root;
  write_file(root / "IMG_1.CR2", "raw bytes");
  write_file(root / "IMG_1.JPG", "jpeg bytes");
  InventoryRecord record = inventory(root.path())[0];
  const std::string digest = content_fingerprint(root.path(), record);
  EXPECT_EQ(digest.size(), 64u);

  std::reverse(record.source_paths.begin(), record.source_paths.end());
  EXPECT_EQ(content_fingerprint(root.path(), record), digest);  // order does not matter

  EXPECT_NE(digest, sha256_hex("raw bytes"));
  // Moving a byte from one source to the other changes the digest.
  write_file(root / "IMG_1.CR2", "raw bytesj");
  // Joined together, the two files still read "raw bytesjpeg bytes", so only a digest that also
  // marks where each source ends can tell the difference. The record keeps its old stat_meta, and
  // the fingerprint still follows the bytes on disk.
  write_file(root / "IMG_1.JPG", "peg bytes");
  EXPECT_NE(content_fingerprint(root.path(), record), digest);

  // Renaming a source with the same bytes changes it.
  TempFolder renamed;
  write_file(renamed / "IMG_2.CR2", "raw bytes");
  write_file(renamed / "IMG_2.JPG", "jpeg bytes");
  // The bytes match the first folder's original ones and only the names differ, so the names must
  // be part of the digest.
  EXPECT_NE(content_fingerprint(renamed.path(), inventory(renamed.path())[0]), digest);
}

TEST(ContentFingerprint, RefusesSwappedSourcesWithoutBlocking) {
  TempFolder root;
  write_file(root / "a.jpg");
  const InventoryRecord record = inventory(root.path())[0];
  // The record was made from a regular file and the path is then given to something else, first a
  // pipe and later a link. The type has to be judged again when the source is opened.
  fs::remove(root / "a.jpg");
  ASSERT_EQ(::mkfifo((root / "a.jpg").c_str(), 0600), 0);  // a reader would block forever
  try {
    content_fingerprint(root.path(), record);
    ADD_FAILURE() << "a FIFO was read as a source";
  } catch (const ImageLoadError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Source changed while it was being read: a.jpg. Rescan before processing.");
  }
  fs::remove(root / "a.jpg");
  fs::create_symlink("/etc/hostname", root / "a.jpg");
  EXPECT_THROW(content_fingerprint(root.path(), record), ImageLoadError);
}

TEST(ContentFingerprint, RealFixtures) {
  const fs::path fixtures = testing_support::fixtures();
  if (fixtures.empty()) GTEST_SKIP() << "OMBRIEL_SHARED is not set; the fixture photos are absent";
  TempFolder root;
  fs::copy_file(fixtures / "raw" / "colorchart.dng", root / "chart.dng");
  fs::copy_file(fixtures / "photos" / "hopper.jpg", root / "chart.jpg");
  const std::vector<InventoryRecord> records = inventory(root.path());
  // The shared stem joins the two files into one record, led by the RAW.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].relative_path, "chart.dng");
  EXPECT_EQ(records[0].stat_meta[0].size, 3906864);
  // The digest streams a multi-chunk RAW: compute the same stream by hand.
  Sha256 expected;
  // Feeds a number as eight bytes with the highest first; a name length of 9 becomes seven zero
  // bytes and then a 9.
  const auto feed_u64 = [&](uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
      const char byte = static_cast<char>((value >> shift) & 0xff);
      expected.update(&byte, 1);
    }
  };
  // The length is given because the literal ends in a NUL that belongs to the stream: 18
  // characters and the NUL make 19.
  expected.update(std::string_view("Vantrel sources v1\0", 19));
  for (const std::string name : {"chart.dng", "chart.jpg"}) {
    const std::string bytes = testing_support::read_file(root / name);
    // Each name and each content is preceded by its length, which keeps the boundaries between
    // sources unambiguous. The loop runs in sorted name order, and a change to the order or to a
    // field would change the digest.
    feed_u64(name.size());
    expected.update(name);
    feed_u64(bytes.size());
    expected.update(bytes);
  }
  EXPECT_EQ(content_fingerprint(root.path(), records[0]), expected.hex_digest());
}

}  // namespace
}  // namespace vantrel
