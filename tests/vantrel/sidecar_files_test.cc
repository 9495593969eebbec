/*
 * Runs the sidecar writer and the invalidator on real files in a temporary folder and judges them
 * by what is left on disk. A test lays out photos and sidecars, passes a photo record and an
 * assessment, then compares the returned outcomes with the file bytes, the names present and the
 * permission bits. The backup folder sits beside the photo root, so each can be listed on its own.
 * The last test also has exiftool and exiv2 read the results, and is skipped when the tools or the
 * fixtures are absent.
 */
#include "vantrel/sidecar_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/metadata_readers.h"
#include "tests/support/temp_folder.h"
#include "vantrel/digest.h"

namespace vantrel {
// Failures show the outcome as the API answers it.
void PrintTo(const SidecarOutcome& outcome, std::ostream* out) { *out << Json(outcome).dump(); }
}  // namespace vantrel

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;
using vantrel::invalidate_sidecars;
using vantrel::Json;
using vantrel::SidecarOutcome;
using vantrel::write_sidecars;

// Smallest assessment these tests need for a successful write. The focus is a parameter so that a
// test can change the verdict, and with it the merged bytes, while the rest stays equal.
Json assessment(const std::string& focus = "sharp") {
  return Json{{"focus", focus},
              {"blur_type", "none"},
              {"model", "vision-7"},
              {"prompt_version", "p-3"},
              {"assessed_at", "2025-03-14T09:26:53Z"},
              {"reason", "Eyes are crisp."},
              {"subjects", Json::array()},
              {"keywords", {"bike"}}};
}

// The paths are relative to the photo root that is passed separately. Several paths in one record
// describe files of the same photo, such as a raw file and its JPEG.
Json photo(std::vector<std::string> sources) { return Json{{"source_paths", sources}}; }

// Every name below `folder`, relative, so a test can say "nothing else appeared".
std::set<std::string> names_under(const fs::path& folder) {
  std::set<std::string> names;
  // A folder that was not created counts as empty. Without this check the iterator would throw,
  // and a test could not compare a backup folder that may not exist.
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Directories are listed as well as files, so a backup for Trip/img_1.XMP adds both "Trip" and
    // the file below it.
    names.insert(entry.path().lexically_relative(folder).string());
  }
  return names;
}

// Follows symlinks, as stat does. The mask drops the file type bits, so the result compares
// directly with octal modes such as 0640.
mode_t permission_bits(const fs::path& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Returns an empty path when the shared fixtures are absent, instead of a relative "xmp/name" that
// would be looked up in the working directory.
fs::path fixture(const std::string& name) {
  const fs::path shared = testing_support::fixtures();
  return shared.empty() ? shared : shared / "xmp" / name;
}

// A user's sidecar with a keyword and a rating of their own.
const std::string USER_XMP =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">"
    "<xmp:Rating>4</xmp:Rating><dc:subject><rdf:Bag><rdf:li>holiday</rdf:li></rdf:Bag>"
    "</dc:subject></rdf:Description></rdf:RDF></x:xmpmeta>";

// The raw file, the JPEG and the sidecar share a stem but not its letter case. Both sources must
// resolve to the existing img_1.XMP, which gives one outcome for two paths.
TEST(SidecarFiles, PairSharesTheExistingSidecarWhoseBackupRestoresItExactly) {
  TempFolder folder;
  const fs::path root = folder / "photos";
  write_file(root / "Trip/IMG_1.CR3");
  write_file(root / "Trip/IMG_1.JPG");
  write_file(root / "Trip/img_1.XMP", USER_XMP);
  // This mode differs from the 0644 of a new sidecar and the 0600 of a backup, so the later check
  // can tell a kept mode from a default one.
  fs::permissions(root / "Trip/img_1.XMP", fs::perms(0640));
  const fs::path backups = folder / "backups";

  const auto outcomes =
      write_sidecars(root, photo({"Trip/IMG_1.CR3", "Trip/IMG_1.JPG"}), assessment(), backups);

  // The backup mirrors the photo's subfolder, and its name carries the SHA-256 of the replaced
  // bytes. Equal bytes at the same place therefore lead to the same backup name.
  const fs::path backup =
      backups / "Trip" / ("img_1.XMP." + vantrel::sha256_hex(USER_XMP) + ".bak");
  ASSERT_EQ(outcomes.size(), 1u);
  // Outcome paths are fully resolved, so the expected ones go through canonical too; a temporary
  // folder reached through a link would otherwise compare unequal.
  EXPECT_EQ(outcomes[0], (SidecarOutcome{.path = fs::canonical(root / "Trip/img_1.XMP").string(),
                                         .backup_path = fs::canonical(backup).string(),
                                         .wrote = true}));
  // An exact set, so a leftover temporary file or a second sidecar named IMG_1.xmp would fail
  // here.
  EXPECT_EQ(names_under(root / "Trip"),
            (std::set<std::string>{"IMG_1.CR3", "IMG_1.JPG", "img_1.XMP"}));
  const std::string merged = read_file(root / "Trip/img_1.XMP");
  EXPECT_NE(merged.find("<vtl:focus>sharp</vtl:focus>"), std::string::npos) << merged;
  EXPECT_NE(merged.find("<rdf:li>holiday</rdf:li>"), std::string::npos) << merged;
  EXPECT_EQ(permission_bits(root / "Trip/img_1.XMP"), 0640);
  EXPECT_EQ(permission_bits(backup), 0600);
  EXPECT_EQ(read_file(backup), USER_XMP);

  // Restoring the backup gives back the very bytes, and writing again over them reuses it.
  fs::copy_file(backup, root / "Trip/img_1.XMP", fs::copy_options::overwrite_existing);
  EXPECT_EQ(read_file(root / "Trip/img_1.XMP"), USER_XMP);
  // A different verdict over the restored bytes: the merge result changes, but the bytes to back
  // up hash to the same name. The outcome names the first backup and no second file appears.
  const auto again =
      write_sidecars(root, photo({"Trip/IMG_1.JPG"}), assessment("missed_focus"), backups);
  EXPECT_EQ(again[0].backup_path, outcomes[0].backup_path);
  EXPECT_TRUE(again[0].wrote);
  EXPECT_EQ(names_under(backups),
            (std::set<std::string>{"Trip", "Trip/" + backup.filename().string()}));
}

TEST(SidecarFiles, NewSidecarIsWorldReadableAndAnUnchangedMergeWritesNothing) {
  TempFolder folder;
  write_file(folder / "photos/IMG_2.jpg");
  const fs::path backups = folder / "backups";
  // With an empty source_paths list the photo is found through relative_path.
  const Json single = Json{{"relative_path", "IMG_2.jpg"}, {"source_paths", Json::array()}};

  const auto first = write_sidecars(folder / "photos", single, assessment(), backups);
  ASSERT_EQ(first.size(), 1u);
  // No backup_path is expected, because there were no earlier bytes to keep.
  EXPECT_EQ(first[0], (SidecarOutcome{.path = fs::canonical(folder / "photos/IMG_2.xmp").string(),
                                      .wrote = true}));
  EXPECT_EQ(permission_bits(folder / "photos/IMG_2.xmp"), 0644);
  const std::string written = read_file(folder / "photos/IMG_2.xmp");

  // Same photo and same assessment, so the merge yields the bytes already on disk. That must be
  // reported as not written, and since nothing is replaced the backup folder is not even created.
  const auto second = write_sidecars(folder / "photos", single, assessment(), backups);
  EXPECT_EQ(second[0], (SidecarOutcome{.path = first[0].path, .wrote = false}));
  EXPECT_EQ(read_file(folder / "photos/IMG_2.xmp"), written);
  EXPECT_FALSE(fs::exists(backups));
  EXPECT_EQ(names_under(folder / "photos"), (std::set<std::string>{"IMG_2.jpg", "IMG_2.xmp"}));
}

TEST(SidecarFiles, RefusedPhotosGetOneOutcomeWithoutPathAndNothingIsWritten) {
  TempFolder folder;
  const fs::path root = folder / "photos";
  write_file(root / "IMG_1.jpg");
  // The lower and upper case names are two files only on a case-sensitive file system, which the
  // "two cases" row depends on.
  write_file(root / "IMG_1.xmp", USER_XMP);
  write_file(root / "IMG_1.XMP", USER_XMP);
  write_file(root / "IMG_3.jpg");
  write_file(root / "notes.xmp", USER_XMP);
  write_file(folder / "outside.jpg");
  write_file(folder / "elsewhere.xmp", USER_XMP);
  // Three kinds of link: a photo leading out of the root, a sidecar leading out of it, and a photo
  // link whose target is inside. The directory named like a photo shows that the extension is not
  // enough.
  fs::create_symlink(folder / "outside.jpg", root / "linked.jpg");
  fs::create_symlink(folder / "elsewhere.xmp", root / "IMG_3.xmp");
  fs::create_symlink(root / "IMG_1.jpg", root / "inner.jpg");
  fs::create_directory(root / "Folder.jpg");
  Json failed = assessment();
  failed["status"] = "error";

  struct Case {
    const char* what;
    Json photo;
    Json result;
    const char* profile;
    std::string error;
  };
  // Some rows fix the order of checks. A link out of the root fails on containment, while one that
  // stays inside gets past that and fails for being a link. The last two rows use IMG_3.jpg, whose
  // sidecar is a symlink, yet report the profile or the failed status, so those are checked before
  // the sidecar.
  const std::vector<Case> cases = {
      {"climbs out", photo({"../outside.jpg"}), assessment(), "standard",
       "Source path must remain within the photo folder"},
      {"absolute", photo({(folder / "outside.jpg").string()}), assessment(), "standard",
       "Source path must remain within the photo folder"},
      {"empty", photo({""}), assessment(), "standard",
       "Source path must be a nonempty relative path"},
      {"not a list", Json{{"source_paths", "IMG_1.jpg"}}, assessment(), "standard",
       "source_paths must be a list of relative paths"},
      {"missing", photo({"IMG_9.jpg"}), assessment(), "standard",
       "Source file is missing or outside the photo folder"},
      {"link out", photo({"linked.jpg"}), assessment(), "standard",
       "Source file is missing or outside the photo folder"},
      {"link inside", photo({"inner.jpg"}), assessment(), "standard",
       "Source must be an existing photo file, not an XMP or symlink"},
      {"xmp source", photo({"notes.xmp"}), assessment(), "standard",
       "Source must be an existing photo file, not an XMP or symlink"},
      {"folder source", photo({"Folder.jpg"}), assessment(), "standard",
       "Source must be an existing photo file, not an XMP or symlink"},
      {"two cases", photo({"IMG_1.jpg"}), assessment(), "standard",
       "Multiple sidecars differ only in letter case"},
      {"linked sidecar", photo({"IMG_3.jpg"}), assessment(), "standard",
       "An XMP symlink cannot be safely replaced"},
      {"bad profile", photo({"IMG_3.jpg"}), assessment(), "lightroom",
       "Export profile must be standard or capture_one"},
      {"failed review", photo({"IMG_3.jpg"}), failed, "standard",
       "Skipped or failed assessments cannot receive focus tags"},
  };
  // Taken after the set-up and over the whole temporary folder, so a new backup folder would show
  // up as well as a new file beside the photos.
  const std::set<std::string> before = names_under(folder.path());
  for (const Case& test : cases) {
    const auto outcomes =
        write_sidecars(root, test.photo, test.result, folder / "backups", test.profile);
    // Exactly one outcome holding just the error: no path, no backup and wrote left false.
    EXPECT_EQ(outcomes, (std::vector<SidecarOutcome>{{.error = test.error}})) << test.what;
  }
  EXPECT_EQ(names_under(folder.path()), before);
  // The name list cannot reveal changed content, so the link's target is read to show that nothing
  // was written through it.
  EXPECT_EQ(read_file(folder / "elsewhere.xmp"), USER_XMP);

  // A regular file given as the root is answered with an outcome like the other refusals, not with
  // an exception.
  const auto not_a_folder =
      invalidate_sidecars(root / "IMG_3.jpg", photo({"IMG_3.jpg"}), folder / "backups");
  EXPECT_EQ(not_a_folder,
            (std::vector<SidecarOutcome>{{.error = "Photo root must be a directory"}}));
}

// Covers both forms of the race: an existing sidecar that changes, and a sidecar that appears
// where the writer had found none.
TEST(SidecarFiles, AnotherWritersChangeBetweenReadAndRenameIsLeftAloneAndReported) {
  struct Case {
    const char* what;
    std::optional<std::string> original;
  };
  for (const Case& test : {Case{"replaced sidecar", USER_XMP}, Case{"new sidecar", std::nullopt}}) {
    TempFolder folder;
    write_file(folder / "photos/IMG_1.jpg");
    if (test.original) write_file(folder / "photos/IMG_1.xmp", *test.original);
    const std::string theirs = USER_XMP + "<!-- their edit -->";

    // The last argument is a callback that receives the sidecar path before the replacement.
    // Writing there plays the other program at the moment when the merged bytes are already based
    // on stale input.
    const auto outcomes = write_sidecars(
        folder / "photos", photo({"IMG_1.jpg"}), assessment(), folder / "backups", "standard",
        "preserve", [&](const fs::path& sidecar) { write_file(sidecar, theirs); });

    ASSERT_EQ(outcomes.size(), 1u) << test.what;
    EXPECT_EQ(outcomes[0].error, "XMP changed during export; no replacement was made") << test.what;
    EXPECT_FALSE(outcomes[0].wrote);
    EXPECT_EQ(read_file(folder / "photos/IMG_1.xmp"), theirs) << test.what;
    // No temporary file is left behind; a backup of the old bytes may stay.
    EXPECT_EQ(names_under(folder / "photos"), (std::set<std::string>{"IMG_1.jpg", "IMG_1.xmp"}));
    // The backup precedes the discovery of the change, so its path is reported together with the
    // error. A new sidecar has nothing to back up.
    EXPECT_EQ(outcomes[0].backup_path.has_value(), test.original.has_value());
    if (test.original) {
      EXPECT_EQ(read_file(*outcomes[0].backup_path), *test.original);
    }
  }
}

TEST(SidecarFiles, BackupThatHoldsOtherBytesStopsOnlyItsSidecar) {
  TempFolder folder;
  const fs::path root = folder / "photos";
  write_file(root / "a/IMG_1.jpg");
  write_file(root / "b/IMG_1.jpg");
  write_file(root / "a/IMG_1.xmp", USER_XMP);
  write_file(root / "b/IMG_1.xmp", USER_XMP);
  // Plants wrong content under the name that the backup for a/IMG_1.xmp will get. The sidecar in b
  // holds equal bytes and so has the same backup file name, but in another subfolder, which keeps
  // it unaffected.
  write_file(folder / ("backups/a/IMG_1.xmp." + vantrel::sha256_hex(USER_XMP) + ".bak"), "other");

  const auto outcomes =
      write_sidecars(root, photo({"a/IMG_1.jpg", "b/IMG_1.jpg"}), assessment(), folder / "backups");

  // Outcomes follow the order of the source paths, here a and then b, and the refusal of the first
  // does not end the run.
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].error, "Existing backup does not match the original XMP");
  EXPECT_FALSE(outcomes[0].wrote);
  EXPECT_EQ(read_file(root / "a/IMG_1.xmp"), USER_XMP);
  EXPECT_EQ(outcomes[1].error, std::nullopt);
  EXPECT_TRUE(outcomes[1].wrote);
  EXPECT_EQ(read_file(*outcomes[1].backup_path), USER_XMP);
}

TEST(SidecarFiles, InvalidationRemovesOnlyOurMetadataAndNeverCreatesASidecar) {
  TempFolder folder;
  const fs::path root = folder / "photos";
  write_file(root / "IMG_1.jpg");
  write_file(root / "IMG_2.jpg");
  write_file(root / "IMG_1.xmp", USER_XMP);
  ASSERT_TRUE(
      write_sidecars(root, photo({"IMG_1.jpg"}), assessment(), folder / "backups")[0].wrote);
  // These tagged bytes are what invalidation replaces, so they, and not the user's first version,
  // must be in the backup it reports.
  const std::string tagged = read_file(root / "IMG_1.xmp");

  const auto cleared = invalidate_sidecars(root, photo({"IMG_1.jpg"}), folder / "backups");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_TRUE(cleared[0].wrote);
  EXPECT_EQ(read_file(*cleared[0].backup_path), tagged);
  const std::string after = read_file(root / "IMG_1.xmp");
  EXPECT_EQ(after.find("Vantrel"), std::string::npos) << after;
  EXPECT_EQ(after.find("<vtl:"), std::string::npos) << after;
  EXPECT_NE(after.find("<rdf:li>holiday</rdf:li>"), std::string::npos) << after;
  EXPECT_NE(after.find("<xmp:Rating>4</xmp:Rating>"), std::string::npos) << after;

  const auto again = invalidate_sidecars(root, photo({"IMG_1.jpg"}), folder / "backups");
  // Nothing of ours is left to remove, so the file is not rewritten and no backup is named.
  EXPECT_EQ(again[0], (SidecarOutcome{.path = cleared[0].path, .wrote = false}));
  EXPECT_EQ(read_file(root / "IMG_1.xmp"), after);

  const auto absent = invalidate_sidecars(root, photo({"IMG_2.jpg"}), folder / "backups");
  // The root is resolved first and the name appended, because canonical fails on a file that does
  // not exist.
  EXPECT_EQ(absent, (std::vector<SidecarOutcome>{
                        {.path = (fs::canonical(root) / "IMG_2.xmp").string(), .wrote = false}}));
  EXPECT_FALSE(fs::exists(root / "IMG_2.xmp"));
}

TEST(SidecarFiles, RealEditorsSidecarsAreWrittenReadableAndRestorable) {
  if (testing_support::fixtures().empty()) GTEST_SKIP() << "fixtures missing";
  if (!testing_support::metadata_readers_installed()) GTEST_SKIP() << "exiftool/exiv2 missing";
  for (const char* name : {"BlueSquare.xmp", "DSC_9034.NEF.xmp", "IMG_5910.xmp",
                           "StaffPhotographer-Example.xmp", "XMP.xmp", "test1.xmp", "XMP2.xmp"}) {
    TempFolder folder;
    const fs::path root = folder / "photos";
    const std::string original = read_file(fixture(name));
    write_file(root / "IMG_1.jpg");
    write_file(root / "IMG_1.xmp", original);
    // Both profiles start from the same bytes, since the backup is copied back at the end of each
    // successful round.
    for (const char* profile : {"standard", "capture_one"}) {
      const auto outcomes = write_sidecars(root, photo({"IMG_1.jpg"}), assessment(),
                                           folder / "backups", profile, "replace");
      ASSERT_EQ(outcomes.size(), 1u);
      if (std::string(name) == "XMP2.xmp") {
        // Not well-formed XML: refused, untouched, and no backup is needed.
        const std::string error = outcomes[0].error.value_or("");
        // A merge that wrongly succeeded would give an empty string here, which fails the prefix
        // check instead of throwing.
        EXPECT_TRUE(error.starts_with("Existing XMP is invalid XML")) << error;
        EXPECT_EQ(read_file(root / "IMG_1.xmp"), original);
        EXPECT_FALSE(fs::exists(folder / "backups"));
        continue;
      }
      EXPECT_EQ(outcomes[0].error, std::nullopt) << name;
      const Json tags = testing_support::exiftool_tags(root / "IMG_1.xmp");
      EXPECT_EQ(tags.value("XMP-vtl:Focus", ""), "sharp") << name;
      EXPECT_EQ(testing_support::exiv2_tags(root / "IMG_1.xmp").at("Xmp.vtl.focus"), "sharp")
          << name;
      ASSERT_TRUE(outcomes[0].backup_path) << name;
      EXPECT_EQ(read_file(*outcomes[0].backup_path), original) << name;
      fs::copy_file(*outcomes[0].backup_path, root / "IMG_1.xmp",
                    fs::copy_options::overwrite_existing);
    }
    if (std::string(name) == "XMP2.xmp") continue;
    // Invalidated sidecars stay readable to both readers and lose our fields.
    write_sidecars(root, photo({"IMG_1.jpg"}), assessment(), folder / "backups");
    // The preceding write put our fields back after the restore; without it there would be nothing
    // to clear and wrote would be false.
    const auto cleared = invalidate_sidecars(root, photo({"IMG_1.jpg"}), folder / "backups");
    EXPECT_TRUE(cleared[0].wrote) << name;
    const Json tags = testing_support::exiftool_tags(root / "IMG_1.xmp");
    EXPECT_FALSE(tags.contains("XMP-vtl:Focus")) << name;
    EXPECT_FALSE(testing_support::exiv2_tags(root / "IMG_1.xmp").contains("Xmp.vtl.focus")) << name;
  }
}

}  // namespace
