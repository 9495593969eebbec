/*
 * Checks what an export writes, what it refuses and how reviews, edits and marks become sidecar
 * metadata. The Export fixture builds a small photo library with stored reviews, and its tests run
 * export_results on it and inspect the folder, the answer and the store's events. Sidecar copies
 * are read back with exiftool and exiv2, and the table with Python's csv module, so the
 * expectations rest on independent parsers. Several tests depend on the order of the rows:
 * IMG_1.jpg, IMG_1.tif, portrait.jpg, Trip/IMG_5910.jpg. The remaining tests call csv_cell and
 * effective_for_xmp directly, without files.
 */
#include "companion/transfer/export.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "companion/catalog/marks.h"
#include "companion/catalog/store.h"
#include "companion/core/process.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/files.h"
#include "tests/support/metadata_readers.h"
#include "tests/support/refusal.h"
#include "tests/support/temp_folder.h"
#include "vantrel/digest.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::refusal;
using testing_support::review_result;
using testing_support::TempFolder;
using testing_support::write_file;

// A real library on disk: a squirrel with its Lightroom sidecar in "Trip", a portrait without
// one, and a JPEG and a TIFF that share a stem; every photo reviewed.
class Export : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test meets a half-built
    // library.
    if (testing_support::fixtures().empty()) GTEST_SKIP() << "fixtures missing";
    const fs::path shared = testing_support::fixtures();
    fs::create_directories(photos / "Trip");
    fs::copy_file(shared / "xmp/IMG_5910.jpg", photos / "Trip/IMG_5910.jpg");
    // The copy gets an upper-case extension, so the tests also cover finding a sidecar whose
    // extension is not ".xmp".
    fs::copy_file(shared / "xmp/IMG_5910.xmp", photos / "Trip/IMG_5910.XMP");
    fs::copy_file(shared / "photos/hopper.jpg", photos / "portrait.jpg");
    // These two would both want IMG_1.xmp as their sidecar copy, which is why the expected paths
    // put them under xmp/variants/ in folders named after the full file name.
    fs::copy_file(shared / "photos/hopper.jpg", photos / "IMG_1.jpg");
    fs::copy_file(shared / "photos/hopper.tif", photos / "IMG_1.tif");
    library = store.add_folder(photos)["id"];
    // The captions are chosen for trouble: one looks like a spreadsheet formula, one holds a
    // comma, quotes and a line break, and two are empty.
    review("Trip/IMG_5910.jpg", review_result("missed_focus", "=SUM(A1)", {"squirrel", "Berkley"}));
    review("portrait.jpg", review_result("sharp", "Grace, \"Amazing\"\nHopper", {"portrait"}));
    review("IMG_1.jpg", review_result("slightly_soft", "", Json::array()));
    review("IMG_1.tif", review_result("uncertain", "", Json::array()));
  }

  // Stores the same result as current and first result and marks the photo complete, which an
  // export requires. A path that matches no photo changes nothing, and a failed assertion leaves
  // only this helper, not the test.
  void review(const std::string& relative_path, const Json& result) {
    for (const PhotoRow& row : store.photos(library)) {
      if (row.relative_path != relative_path) continue;
      ASSERT_TRUE(store.update(row.id, {{"result", result},
                                        {"first_result", result},
                                        {"status", status_name(PhotoStatus::kComplete)}}));
    }
  }

  // The reference points into rows, so the vector must outlive it. An unknown path throws, which
  // gtest reports as a failure of the test.
  const PhotoRow& row(const std::vector<PhotoRow>& rows, const std::string& relative_path) {
    for (const PhotoRow& row : rows) {
      if (row.relative_path == relative_path) return row;
    }
    throw std::logic_error("no photo " + relative_path);
  }

  // Null colours mean that the caller chooses none, so the defaults apply. Neither out nor Exports
  // exists before the first export; creating them is left to export_results.
  OrderedJson run(const std::string& profile = "standard", const Json& colors = Json()) {
    return export_results(store, store.photos(library), (out / "Exports").string(), profile,
                          colors);
  }

  // Members are built in this order and destroyed in reverse. The folder must come first, because
  // the paths and the store derive from it and the store has to be gone before the folder is
  // removed.
  TempFolder temp;
  fs::path photos = temp / "photos";
  fs::path out = temp / "out";
  Store store{temp / "workspace"};
  std::string library;
};

TEST_F(Export, WritesEveryFileOnceWithAManifestLast) {
  // The sidecar's bytes are kept from before the export, to compare both the recorded hash and the
  // untouched source with them afterwards.
  const std::string sidecar_before = read_file(photos / "Trip/IMG_5910.XMP");
  const OrderedJson answer = run("standard", {{"missed_focus", "Purple"}});
  const fs::path directory = answer["directory"].get<std::string>();
  // A matching name is "Ombriel export 2025-01-02 03-04-05-a1b2c3": date, time and six hexadecimal
  // digits.
  EXPECT_TRUE(
      std::regex_match(directory.filename().string(),
                       std::regex("Ombriel export \\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d-"
                                  "[0-9a-f]{6}")))
      << directory;
  // The answer holds a resolved path, so the expected one is resolved too, in case the temporary
  // folder lies behind a symbolic link. canonical() needs an existing path, which out is only
  // after the export.
  EXPECT_EQ(directory.parent_path(), fs::canonical(out) / "Exports");
  struct stat info;
  ASSERT_EQ(::stat(directory.c_str(), &info), 0);
  // The mask removes the file type bits and leaves the permissions, which must be open to the
  // owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700);

  std::vector<std::string> paths;
  // Size and hash are recomputed from the files on disk, so the answer cannot merely repeat what
  // the export meant to write.
  for (const auto& entry : answer["files"]) {
    paths.push_back(entry["path"]);
    const std::string bytes = read_file(directory / entry["path"].get<std::string>());
    EXPECT_EQ(entry["bytes"], bytes.size());
    EXPECT_EQ(entry["sha256"], vantrel::sha256_hex(bytes));
  }
  // The comparison includes the order. manifest.json must come last, since its presence marks an
  // export that ran to the end.
  const std::vector<std::string> expected = {"reviews.jsonl",
                                             "reviews.csv",
                                             "xmp/variants/IMG_1.jpg/IMG_1.xmp",
                                             "xmp/variants/IMG_1.tif/IMG_1.xmp",
                                             "xmp/portrait.xmp",
                                             "xmp/Trip/IMG_5910.xmp",
                                             "Read me.txt",
                                             "manifest.json"};
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(answer["photos"], 4);
  const std::string manifest_text = read_file(directory / "manifest.json");
  EXPECT_EQ(answer["manifest_sha256"], vantrel::sha256_hex(manifest_text));
  const OrderedJson manifest = OrderedJson::parse(manifest_text);
  // OrderedJson keeps the members in file order, so this also fixes the sequence in which a reader
  // of the manifest meets them.
  std::vector<std::string> keys;
  for (const auto& item : manifest.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"format_version", "application", "created_at", "photos",
                                            "profile", "focus_colors", "originals_modified",
                                            "sources", "sidecars", "files"}));
  // The manifest lists seven files against eight in the answer, because it cannot contain its own
  // hash. The answer gives that hash separately as manifest_sha256.
  EXPECT_EQ(manifest["files"].size(), 7u);
  EXPECT_EQ(manifest["focus_colors"]["missed_focus"], "Purple");
  // Choosing a colour for one focus label leaves the others at their defaults, so "sharp" is still
  // Green.
  EXPECT_EQ(manifest["focus_colors"]["sharp"], "Green");
  // Sidecars follow the row order, so index 3 is the squirrel and index 2 the portrait.
  const OrderedJson& squirrel = manifest["sidecars"][3];
  EXPECT_EQ(squirrel["source"], "Trip/IMG_5910.jpg");
  // The manifest names the source as it is on disk, in upper case, while the copy is written as
  // IMG_5910.xmp.
  EXPECT_EQ(squirrel["source_sidecar"], "Trip/IMG_5910.XMP");
  EXPECT_EQ(squirrel["original_sidecar_sha256"], vantrel::sha256_hex(sidecar_before));
  // For a photo without a sidecar the members are present but null. The index operator on a const
  // object must not be used for a missing key, so they may not simply be left out.
  EXPECT_TRUE(manifest["sidecars"][2]["source_sidecar"].is_null());
  EXPECT_TRUE(manifest["sidecars"][2]["original_sidecar_sha256"].is_null());
  EXPECT_EQ(read_file(photos / "Trip/IMG_5910.XMP"), sidecar_before);

  const std::string read_me = read_file(directory / "Read me.txt");
  EXPECT_TRUE(read_me.starts_with("The Ombriel - local photo review export\n\nreviews.jsonl"));
  EXPECT_TRUE(read_me.ends_with("No camera file or source sidecar was changed by this export.\n"));

  const std::string lines = read_file(directory / "reviews.jsonl");
  ASSERT_TRUE(lines.ends_with("\n"));
  // Each line is one JSON document, so the text up to the first line break parses alone. It
  // belongs to IMG_1.jpg, the first row.
  const Json first = Json::parse(lines.substr(0, lines.find('\n')));
  EXPECT_EQ(first["format_version"], 1);
  EXPECT_EQ(first["application"], "The Ombriel");
  EXPECT_EQ(first["relative_path"], "IMG_1.jpg");
  // A photo without edits carries an empty object here, not null.
  EXPECT_EQ(first["edits"], Json::object());
  EXPECT_EQ(first["top_quality"], false);
  EXPECT_EQ(first["result"]["focus"], "slightly_soft");

  EXPECT_EQ(store.recent_events()[0]["kind"], "export_complete");
  // The event counts the manifest too, hence 8 and not the 7 listed inside it.
  EXPECT_EQ(store.recent_events()[0]["detail"]["files"], 8);
}

TEST_F(Export, SpreadsheetParsersReadTheTableWithTheFormulaGuard) {
  const fs::path directory = run()["directory"].get<std::string>();
  const std::string csv = read_file(directory / "reviews.csv");
  // The file starts with the UTF-8 byte order mark. The script below opens it as utf-8-sig, which
  // removes the mark, so the first header cell reads back as plain "Photo".
  EXPECT_TRUE(csv.starts_with("\xEF\xBB\xBFPhoto,Focus,Blur type,Caption,Keywords,Reason,"));
  EXPECT_NE(csv.find("\r\n"), std::string::npos);
  // Python's csv module reads what LibreOffice reads; print each row as JSON.
  TempFolder scratch;
  write_file(scratch / "read.py",
             "import csv, json, sys\n"
             "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
             "    print(json.dumps(list(csv.reader(f))))\n");
  const int fd = ::open((scratch / "rows.json").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  const fs::path python = find_program("python3", std::getenv("PATH"));
  ASSERT_FALSE(python.empty());
  const int pid =
      start_process(python, {(scratch / "read.py").string(), (directory / "reviews.csv").string()},
                    {.output_fd = fd});
  ::close(fd);
  ASSERT_EQ(wait_process(pid, std::chrono::seconds(60)), 0);
  reap_process(pid);
  const Json rows = Json::parse(read_file(scratch / "rows.json"));
  // One header and four photos make five rows. The portrait's caption contains a line break, so
  // counting text lines would give more; the parser must keep that quoted cell in one row.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0][0], "Photo");
  EXPECT_EQ(rows[0].size(), 12u);
  const Json& portrait = rows[3];
  EXPECT_EQ(portrait[0], "portrait.jpg");
  EXPECT_EQ(portrait[3], "Grace, \"Amazing\"\nHopper");
  EXPECT_EQ(portrait[4], "portrait");
  EXPECT_EQ(portrait[7], "");   // not Top quality
  EXPECT_EQ(portrait[10], "");  // not edited
  const Json& squirrel = rows[4];
  EXPECT_EQ(squirrel[0], "Trip/IMG_5910.jpg");
  // The leading apostrophe makes a spreadsheet treat the cell as text instead of evaluating it.
  EXPECT_EQ(squirrel[3], "'=SUM(A1)");
  // Keywords share one cell, joined with "; ".
  EXPECT_EQ(squirrel[4], "squirrel; Berkley");
}

TEST(CsvCell, GuardsFormulasAndEmptiesFalseValues) {
  struct Case {
    Json value;
    std::string cell;
  };
  // Null, false, zero and the empty string give an empty cell. A formula sign counts even after
  // spaces, so "  +1" is guarded, but not in the middle, so "a=b" stays as it is. A leading tab or
  // line break is guarded whatever follows, as "\tx" shows.
  const std::vector<Case> cases = {
      {nullptr, ""},
      {false, ""},
      {0, ""},
      {"", ""},
      {true, "True"},
      {0.5, "0.5"},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"  +1", "'  +1"},
      {"-rf.jpg", "'-rf.jpg"},
      {"@cmd", "'@cmd"},
      {"\tx", "'\tx"},
      {"\nx", "'\nx"},
      {"a=b", "a=b"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(csv_cell(c.value), c.cell) << c.value;
}

// Both programs read the same copies, so a property that only one of them understands shows up as
// a difference. The squirrel covers merging into an existing sidecar, the portrait an edited photo
// without one, and IMG_1.jpg a default colour.
TEST_F(Export, SidecarCopiesReadBackInBothReaders) {
  if (!testing_support::metadata_readers_installed()) GTEST_SKIP() << "exiftool/exiv2 missing";
  const std::vector<PhotoRow> rows = store.photos(library);
  // The edit turns the portrait's focus from sharp to missed_focus, so the checks below can tell
  // the edited value from the machine's.
  ASSERT_NO_THROW(store.edit(row(rows, "portrait.jpg").id, {{"focus", "missed_focus"},
                                                            {"description", "Edited caption"},
                                                            {"keywords", {"mine", "Portrait"}}}));
  const fs::path directory =
      run("standard", {{"missed_focus", "None"}, {"sharp", "Blue"}})["directory"]
          .get<std::string>();

  const fs::path squirrel = directory / "xmp/Trip/IMG_5910.xmp";
  Json tool = testing_support::exiftool_tags(squirrel);
  const auto exiv2 = testing_support::exiv2_tags(squirrel);
  Json source = testing_support::exiftool_tags(photos / "Trip/IMG_5910.XMP");
  // Rating and processing version come from the source sidecar and not from the review, so equal
  // values show that the merge kept them.
  EXPECT_EQ(tool["XMP-xmp:Rating"], source["XMP-xmp:Rating"]);
  EXPECT_EQ(exiv2.at("Xmp.xmp.Rating"), "3");
  EXPECT_EQ(tool["XMP-crs:ProcessVersion"], source["XMP-crs:ProcessVersion"]);
  EXPECT_EQ(tool["XMP-dc:Description"], "=SUM(A1)");
  EXPECT_EQ(exiv2.at("Xmp.dc.description"), "lang=\"x-default\" =SUM(A1)");
  // The source's three keywords stay in front, followed by the prefixed ones and then the plain
  // ones. "squirrel" is added at the end, but a plain "Berkley" is not, because the source already
  // has it. Its prefixed form still appears.
  EXPECT_EQ(tool["XMP-dc:Subject"],
            Json({"Alvin the Squirrel", "Berkley", "USA", "Vantrel: Missed focus",
                  "Vantrel: No blur detected", "Vantrel: Content: squirrel",
                  "Vantrel: Content: Berkley", "squirrel"}));
  EXPECT_EQ(exiv2.at("Xmp.dc.subject"),
            "Alvin the Squirrel, Berkley, USA, Vantrel: Missed focus, Vantrel: No blur detected, "
            "Vantrel: Content: squirrel, Vantrel: Content: Berkley, squirrel");
  // The hierarchical list separates levels with "|" and leaves out the plain "squirrel", which has
  // no place in the Vantrel tree.
  EXPECT_EQ(
      tool["XMP-lr:HierarchicalSubject"],
      Json({"Alvin the Squirrel", "Berkley", "USA", "Vantrel|Missed focus",
            "Vantrel|No blur detected", "Vantrel|Content|squirrel", "Vantrel|Content|Berkley"}));
  EXPECT_FALSE(tool.contains("XMP-xmp:Label"));  // "None" for missed focus
  EXPECT_FALSE(exiv2.contains("Xmp.xmp.Label"));
  // The details are JSON text inside a single string property, so the check searches for a
  // fragment instead of reading a member.
  EXPECT_NE(tool["XMP-vtl:Assessment_details"].get<std::string>().find(
                R"("machine_focus":"missed_focus")"),
            std::string::npos);
  EXPECT_EQ(exiv2.at("Xmp.vtl.focus"), "missed_focus");
  EXPECT_EQ(tool["XMP-vtl:Model"], "vision-7");

  const fs::path portrait = directory / "xmp/portrait.xmp";
  Json edited = testing_support::exiftool_tags(portrait);
  const auto edited_exiv2 = testing_support::exiv2_tags(portrait);
  EXPECT_EQ(edited["XMP-dc:Description"], "Edited caption");
  EXPECT_EQ(edited_exiv2.at("Xmp.dc.description"), "lang=\"x-default\" Edited caption");
  // No decision was entered; "reject" follows from the edited focus, missed_focus.
  EXPECT_EQ(edited["XMP-vtl:Decision"], "reject");
  EXPECT_EQ(edited["XMP-vtl:Focus"], "missed_focus");
  // The machine's own verdict stays in the details, so the edit does not erase what was first
  // assessed.
  EXPECT_NE(
      edited["XMP-vtl:Assessment_details"].get<std::string>().find(R"("machine_focus":"sharp")"),
      std::string::npos);
  // The edited keywords replace the reviewed "portrait" and keep the capital letter. "Reviewed by
  // you" and the decision appear because of the edit; the unedited squirrel above has neither.
  EXPECT_EQ(edited_exiv2.at("Xmp.dc.subject"),
            "Vantrel: Missed focus, Vantrel: No blur detected, Vantrel: Reviewed by you, "
            "Vantrel: Decision: Reject, Vantrel: Content: mine, Vantrel: Content: Portrait, mine, "
            "Portrait");
  EXPECT_EQ(edited_exiv2.at("Xmp.lr.hierarchicalSubject"),
            "Vantrel|Missed focus, Vantrel|No blur detected, Vantrel|Reviewed by you, "
            "Vantrel|Decision|Reject, Vantrel|Content|mine, Vantrel|Content|Portrait");

  Json soft = testing_support::exiftool_tags(directory / "xmp/variants/IMG_1.jpg/IMG_1.xmp");
  // The run chose colours for missed_focus and sharp only, so slightly_soft falls back to its
  // default, Yellow.
  EXPECT_EQ(soft["XMP-xmp:Label"], "Yellow");
  EXPECT_EQ(testing_support::exiv2_tags(directory / "xmp/variants/IMG_1.jpg/IMG_1.xmp")
                .at("Xmp.xmp.Label"),
            "Yellow");
}

TEST_F(Export, CaptureOneCopiesCarryColoursAndNoFlatAppKeywords) {
  if (!testing_support::metadata_readers_installed()) GTEST_SKIP() << "exiftool/exiv2 missing";
  const fs::path directory = run("capture_one")["directory"].get<std::string>();
  const fs::path squirrel = directory / "xmp/Trip/IMG_5910.xmp";
  Json tool = testing_support::exiftool_tags(squirrel);
  // Only the source's three keywords remain. Under the standard profile the same photo also gets
  // the prefixed ones and "squirrel".
  EXPECT_EQ(tool["XMP-dc:Subject"], Json({"Alvin the Squirrel", "Berkley", "USA"}));
  // With no colours chosen, missed_focus uses its default, Red.
  EXPECT_EQ(tool["XMP-xmp:Label"], "Red");
  EXPECT_EQ(testing_support::exiv2_tags(squirrel).at("Xmp.xmp.Label"), "Red");
  Json portrait = testing_support::exiftool_tags(directory / "xmp/portrait.xmp");
  EXPECT_EQ(portrait["XMP-xmp:Label"], "Green");
  EXPECT_EQ(portrait["XMP-dc:Description"], "Grace, \"Amazing\"\nHopper");
  // This photo has no source sidecar to supply keywords, so the property is missing altogether
  // instead of being an empty list.
  EXPECT_FALSE(portrait.contains("XMP-dc:Subject"));
}

TEST_F(Export, CopiesCarryThePhotographersMarksAndTheTablesDoNot) {
  if (!testing_support::metadata_readers_installed()) GTEST_SKIP() << "exiftool/exiv2 missing";
  const std::vector<PhotoRow> rows = store.photos(library);
  // This first export runs before any marks are set. Its table is the reference for the one
  // written afterwards.
  const std::string csv_before =
      read_file(fs::path(run()["directory"].get<std::string>()) / "reviews.csv");
  set_marks(store, {{"ids", {row(rows, "Trip/IMG_5910.jpg").id}},
                    {"flag", "reject"},
                    {"rating", 4},
                    {"label", "blue"}});
  set_marks(store, {{"ids", {row(rows, "portrait.jpg").id}}, {"flag", "pick"}, {"rating", 5}});
  // This pick has no stars, so it tests that the flag alone writes no rating.
  set_marks(store, {{"ids", {row(rows, "IMG_1.jpg").id}}, {"flag", "pick"}, {"label", "purple"}});
  const fs::path directory =
      run("standard", {{"missed_focus", "None"}})["directory"].get<std::string>();

  struct Expected {
    const char* copy;
    Json rating;  // null: none in the copy
    const char* label;
  };
  // The squirrel is rejected with 4 stars and gets -1, and its blue label applies although its
  // focus colour is "None". The portrait has stars but no label, so sharp still gives Green.
  // IMG_1.jpg has a label, which replaces the Yellow of its focus, and IMG_1.tif has no marks and
  // takes the colour for uncertain.
  for (const Expected& expected : {
           Expected{"xmp/Trip/IMG_5910.xmp", -1, "Blue"},  // the reject wins over stars and "None"
           Expected{"xmp/portrait.xmp", 5, "Green"},
           Expected{"xmp/variants/IMG_1.jpg/IMG_1.xmp", nullptr, "Purple"},
           Expected{"xmp/variants/IMG_1.tif/IMG_1.xmp", nullptr, "Yellow"},
       }) {
    const Json tool = testing_support::exiftool_tags(directory / expected.copy);
    const auto exiv2 = testing_support::exiv2_tags(directory / expected.copy);
    // A missing rating becomes null here, which matches the nullptr rows of the table above.
    EXPECT_EQ(tool.value("XMP-xmp:Rating", Json()), expected.rating) << expected.copy;
    // exiv2 delivers text, so "-1" is turned into a number before comparing. The contains() check
    // comes first because at() throws on a missing key.
    EXPECT_EQ(
        exiv2.contains("Xmp.xmp.Rating") ? Json(std::stoi(exiv2.at("Xmp.xmp.Rating"))) : Json(),
        expected.rating)
        << expected.copy;
    EXPECT_EQ(tool["XMP-xmp:Label"], expected.label) << expected.copy;
    EXPECT_EQ(exiv2.at("Xmp.xmp.Label"), expected.label) << expected.copy;
    EXPECT_EQ(tool["XMP-vtl:Assessment_details"].get<std::string>().find("marks"),
              std::string::npos);
  }
  // Marks stay out of the tables: the same spreadsheet, and no member in the JSON lines.
  EXPECT_EQ(read_file(directory / "reviews.csv"), csv_before);
  EXPECT_EQ(read_file(directory / "reviews.jsonl").find("\"marks\""), std::string::npos);
}

// The cases run from bad arguments, through a changed photo, to a failure while files are being
// written. The order matters, because the check that out does not exist holds only as long as no
// export has got as far as creating a folder.
TEST_F(Export, RefusalsLeaveNoManifest) {
  std::vector<PhotoRow> rows = store.photos(library);
  const std::string destination = (out / "Exports").string();
  // refusal() gives an empty string when nothing is thrown, so an export that wrongly succeeds
  // fails the comparison of messages.
  auto refused = [&](const std::vector<PhotoRow>& chosen, const std::string& where,
                     const std::string& profile, const Json& colors) {
    return refusal([&] { export_results(store, chosen, where, profile, colors); });
  };
  // These are altered copies of the rows, and the store stays as it was. One unreviewed photo
  // among four is enough to refuse the whole export, and so is one from another library.
  std::vector<PhotoRow> unreviewed = rows;
  unreviewed[0].status = PhotoStatus::kReady;
  std::vector<PhotoRow> mixed = rows;
  mixed[1].library_id = "elsewhere";
  EXPECT_EQ(refused({}, destination, "standard", nullptr), "Choose reviewed photos to export.");
  EXPECT_EQ(refused(unreviewed, destination, "standard", nullptr),
            "Choose reviewed photos to export.");
  EXPECT_EQ(refused(mixed, destination, "standard", nullptr),
            "Choose one source photo folder at a time for export.");
  EXPECT_EQ(refused(rows, destination, "lightroom", nullptr),
            "Choose the Capture One or Standard sidecar profile.");
  EXPECT_EQ(refused(rows, destination, "standard", {{"sharp", "Teal"}}),
            "Choose a supported color for each focus label.");
  // An unknown focus label gets the same message as an unknown colour.
  EXPECT_EQ(refused(rows, destination, "standard", {{"blurry", "Red"}}),
            "Choose a supported color for each focus label.");
  EXPECT_EQ(refused(rows, (photos / "Trip/exports").string(), "standard", nullptr),
            "Choose an export folder outside your source photo folder.");
  // The destination must be checked before it is created, or the refusal would leave a new folder
  // among the source photos.
  EXPECT_FALSE(fs::exists(photos / "Trip/exports"));

  write_file(photos / "portrait.jpg", "changed bytes");
  EXPECT_EQ(refused(rows, destination, "standard", nullptr),
            "Photo changed since review. Rescan first: portrait.jpg");
  // Not even the parent folder exists, so the refusals up to here came before anything was
  // written.
  EXPECT_FALSE(fs::exists(out));
  // The original bytes are restored, since the changed photo would otherwise stop the next export
  // before it reaches the sidecar.
  fs::copy_file(testing_support::fixtures() / "photos/hopper.jpg", photos / "portrait.jpg",
                fs::copy_options::overwrite_existing);

  // An oversized source sidecar fails the export once its folder exists: no manifest.
  ::truncate((photos / "Trip/IMG_5910.XMP").c_str(), 33554433);
  // The sidecar is now 33554433 bytes long, one more than 32 MiB; truncate also extends a file.
  rows = store.photos(library);
  EXPECT_EQ(refused(rows, destination, "standard", nullptr),
            "A source XMP file is too large to merge safely.");
  // This must be a fatal check, because iterating over a missing folder would throw.
  ASSERT_TRUE(fs::exists(out / "Exports"));
  for (const auto& folder : fs::directory_iterator(out / "Exports")) {
    // The review lines are written before the sidecars, so they exist although the export failed.
    // The missing manifest is what shows the folder to be incomplete.
    EXPECT_TRUE(fs::exists(folder.path() / "reviews.jsonl"));
    EXPECT_FALSE(fs::exists(folder.path() / "manifest.json"));
  }
  EXPECT_NE(store.recent_events()[0]["kind"], "export_complete");
}

// An Env that lets a test act in the middle of an export, when it names its folder.
class MidExport final : public Env {
 public:
  explicit MidExport(std::function<void()> action) : action_(std::move(action)) {}
  std::chrono::system_clock::time_point wall_now() override {
    // The action is taken out of the member before it runs. It therefore happens once, at the
    // first request for the wall time, and cannot start itself again if it asks for the time too.
    if (action_) std::exchange(action_, nullptr)();
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  std::optional<std::string> variable(std::string_view) override { return std::nullopt; }

 private:
  std::function<void()> action_;
};

// The edit goes to the store after the rows were read, so the export works with outdated data.
// Read me.txt exists and the manifest does not, which places the detection after the other files
// and before the manifest.
TEST_F(Export, AnEditDuringTheExportFailsItWithoutAManifest) {
  const std::vector<PhotoRow> rows = store.photos(library);
  MidExport env([&] { store.edit(rows[0].id, {{"focus", "sharp"}}); });
  EXPECT_EQ(refusal([&] {
              export_results(store, rows, (out / "Exports").string(), "standard", nullptr, env);
            }),
            "This folder or its Perfect Shot shortlist changed during export. Create a fresh "
            "export.");
  for (const auto& folder : fs::directory_iterator(out / "Exports")) {
    EXPECT_TRUE(fs::exists(folder.path() / "Read me.txt"));
    EXPECT_FALSE(fs::exists(folder.path() / "manifest.json"));
  }
}

// The result lacks a model, a prompt version, a time and subjects, and its reason is empty, so
// each of these needs a substitute. The time comes from the row's updated value, and an empty
// reason counts as a missing one.
TEST(EffectiveForXmp, FillsGapsAndTurnsEditsIntoAnOverride) {
  PhotoRow row;
  row.updated = "2025-01-02T03:04:05+00:00";
  row.result = {{"focus", "sharp"}, {"blur_type", "none"}, {"reason", ""}};
  row.edits = {{"focus", "missed_focus"}, {"edited_at", "2025-02-01T00:00:00+00:00"}};
  // The effective values are derived from the result and the edits, so they must be computed after
  // both are set.
  row.effective = effective_of(row.result, row.edits);
  const Json result = effective_for_xmp(row);
  EXPECT_EQ(result["model"], "Model identity not supplied by service");
  EXPECT_EQ(result["prompt_version"], "companion-api-v1");
  EXPECT_EQ(result["assessed_at"], row.updated);
  EXPECT_EQ(result["subjects"], Json::array());
  EXPECT_EQ(result["reason"], "No explanation was returned.");
  // The machine's focus is kept apart from the edited one. The override adds the decision
  // "reject", which the edits do not contain; it follows from missed_focus.
  EXPECT_EQ(result["machine_focus"], "sharp");
  EXPECT_EQ(result["override"], Json({{"decision", "reject"},
                                      {"focus", "missed_focus"},
                                      {"edited_at", "2025-02-01T00:00:00+00:00"}}));
}

TEST(EffectiveForXmp, MarksBecomeTheSidecarsRatingAndLabel) {
  struct Case {
    PhotoMarks marks;
    Json written;
  };
  // The marks are a flag, a number of stars and a label. Reject becomes the rating -1 even with 4
  // stars, while a pick adds nothing by itself. Zero stars or the label "none" leave the member
  // out instead of writing an empty value, so {"pick", 5, "green"} gives rating 5 and "Green", and
  // {"none", 0, "none"} gives an empty object.
  for (const Case& c : std::vector<Case>{
           {{"none", 0, "none"}, Json::object()},  // an editor's rating stays
           {{"pick", 0, "none"}, Json::object()},
           {{"none", 3, "none"}, {{"rating", 3}}},
           {{"pick", 5, "green"}, {{"rating", 5}, {"label", "Green"}}},
           {{"reject", 0, "none"}, {{"rating", -1}}},
           {{"reject", 4, "purple"}, {{"rating", -1}, {"label", "Purple"}}},
           {{"none", 0, "red"}, {{"label", "Red"}}},
           {{"none", 0, "yellow"}, {{"label", "Yellow"}}},
           {{"none", 1, "blue"}, {{"rating", 1}, {"label", "Blue"}}},
       }) {
    PhotoRow row;
    row.result = {{"focus", "sharp"}, {"blur_type", "none"}};
    row.effective = row.result;
    row.marks = c.marks;
    EXPECT_EQ(effective_for_xmp(row)["marks"], c.written) << to_json(c.marks);
  }
}

}  // namespace
}  // namespace companion
