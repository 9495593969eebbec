/*
 * Checks how saved review lines are read back into a store: first the splitting of text into
 * lines, then imports run against real files on disk. The fixture marks three photos reviewed,
 * turns their rows into saved lines and resets the photos, so a test can feed those lines back,
 * altered or not. Outcomes are read both from the returned answer and from the store. A bad line
 * costs that line alone, whereas an unusable file or an unknown folder refuses the whole import.
 */
#include "companion/transfer/import.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "companion/catalog/store.h"
#include "companion/transfer/export.h"
#include "tests/support/files.h"
#include "tests/support/refusal.h"
#include "tests/support/temp_folder.h"
#include "vantrel/text.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::refusal;
using testing_support::TempFolder;
using testing_support::write_file;

TEST(ImportLines, SplitAtEveryUnicodeLineBoundary) {
  const std::string text =
      "a\nb\r\nc\rd\ve\ff\x1cg\x1dh\x1ei\xC2\x85j\xE2\x80\xA8k\xE2\x80\xA9l\n\nm\xC3\xA9\xFF";
  // CR LF counts as one break, so no empty line sits between b and c, while the doubled LF after l
  // yields one. The stray 0xFF byte stays in the last piece, so the splitter must pass through
  // bytes that are not valid UTF-8.
  const std::vector<std::string_view> expected = {"a", "b", "c", "d", "e", "f", "g",
                                                  "h", "i", "j", "k", "l", "",  "m\xC3\xA9\xFF"};
  EXPECT_EQ(vantrel::unicode_lines(text), expected);
  // A trailing break ends the last line without opening another.
  EXPECT_EQ(vantrel::unicode_lines("one\n"), std::vector<std::string_view>{"one"});
  EXPECT_EQ(vantrel::unicode_lines("\r\n\r\n"), (std::vector<std::string_view>{"", ""}));
  EXPECT_TRUE(vantrel::unicode_lines("").empty());
}

Json verdict(const std::string& focus) {
  return Json{{"focus", focus},    {"blur_type", "none"},         {"reason", "Eyes are crisp."},
              {"keywords", {"a"}}, {"assessed_at", "2025-03-14"}, {"subjects", Json::array()}};
}

// Three photos on disk; saved lines for them are made from reviewed rows, after which the
// photos are back to unreviewed.
class Import : public testing::Test {
 protected:
  void SetUp() override {
    // The file name doubles as the content, which gives the three photos different checksums.
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) write_file(photos / name, name);
    library = store.add_folder(photos)["id"];
    for (const PhotoRow& row : store.photos(library)) {
      store.update(row.id,
                   {{"result", verdict("sharp")}, {"status", status_name(PhotoStatus::kComplete)}});
    }
    // The rows are fetched again because those of the first loop were read before their reviews
    // were stored.
    for (const PhotoRow& row : store.photos(library)) {
      lines[row.relative_path] = record(row, false, "2025-03-14T00:00:00+00:00");
      // The reset matters because import refuses a photo that already has a saved review.
      store.update(row.id, {{"result", nullptr}, {"status", status_name(PhotoStatus::kReady)}});
    }
  }

  OrderedJson run(const std::string& content) {
    write_file(temp / "reviews.jsonl", content);
    return import_results(store, library, (temp / "reviews.jsonl").string());
  }

  // Works on a copy of the recorded line. A change replaces a whole top-level value, so passing a
  // result with just a focus drops the other fields of that result.
  std::string line(const std::string& path, const Json& changes = Json::object()) {
    Json value = lines.at(path);
    value.update(changes);
    return vantrel::json_text(value);
  }

  PhotoRow photo(const std::string& path) {
    for (const PhotoRow& row : store.photos(library)) {
      if (row.relative_path == path) return row;
    }
    // Throwing makes a mistyped path fail the test instead of handing back a blank row.
    throw std::logic_error(path);
  }

  // Members are built in this order, and photos and store take their paths from temp, so temp must
  // stay first.
  TempFolder temp;
  fs::path photos = temp / "photos";
  Store store{temp / "workspace"};
  std::string library;
  std::map<std::string, Json> lines;
};

TEST_F(Import, AcceptedLinesAreWrittenAndEveryOtherLineSaysWhy) {
  store.update(photo("c.jpg").id, {{"status", status_name(PhotoStatus::kQueued)}});
  const std::string content =
      "\xEF\xBB\xBF" + line("a.jpg", {{"edits", {{"focus", "missed_focus"}}}}) + "\n\n" +
      line("a.jpg") + "\r\n" + line("b.jpg", {{"source_sha256", {{"b.jpg", "0"}}}}) +
      "\xE2\x80\xA8" + line("c.jpg") + "\n" + line("c.jpg", {{"relative_path", "zzz.jpg"}}) +
      "\n[1, 2]\n{\"relative_path\": \n" + line("b.jpg", {{"result", {{"focus", "blurry"}}}}) +
      "\n" + line("b.jpg", {{"edits", "keep"}}) + "\n";
  const OrderedJson answer = run(content);
  EXPECT_EQ(answer["imported"], 1);
  const OrderedJson& skipped = answer["skipped"];
  // This check is fatal because the loop below indexes all eight entries.
  ASSERT_EQ(skipped.size(), 8u) << skipped.dump();
  const std::vector<std::pair<int, std::string>> expected = {
      {3, "This photo appears more than once in the import file."},
      {4, "Source checksums do not match."},
      {5, "This photo is queued for review. Pause and clear the queue before importing it."},
      {6, "Photo path is not in this folder."},
      {7, "Each line must hold one JSON object."},
      {8, ""},  // the parser's own words
      {9, ""},  // the result check's own words
      {10, "Saved local edits must be an object."},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(skipped[i]["line"], expected[i].first) << skipped.dump();
    if (!expected[i].second.empty()) {
      EXPECT_EQ(skipped[i]["reason"], expected[i].second);
    }
    EXPECT_FALSE(skipped[i]["reason"].get<std::string>().empty());
  }
  const PhotoRow a = photo("a.jpg");
  EXPECT_EQ(a.status, PhotoStatus::kComplete);
  // The edit is layered over the review: result and first_result keep sharp, while effective shows
  // missed_focus. The line had no edited_at, so the import adds it.
  EXPECT_EQ(a.result["focus"], "sharp");
  EXPECT_EQ(a.first_result["focus"], "sharp");
  EXPECT_EQ(a.edits["focus"], "missed_focus");
  EXPECT_TRUE(a.edits.contains("edited_at"));
  EXPECT_EQ(a.effective["focus"], "missed_focus");
  EXPECT_EQ(photo("b.jpg").status, PhotoStatus::kReady);
  EXPECT_EQ(store.recent_events()[0]["kind"], "results_imported");
  EXPECT_EQ(store.recent_events()[0]["detail"]["skipped"], 8);

  // A second import finds the photo reviewed and changes nothing.
  const OrderedJson again = run(line("a.jpg"));
  EXPECT_EQ(again["imported"], 0);
  EXPECT_EQ(again["skipped"][0]["reason"], "This photo already has a saved review.");
  // The second line held no such edit, so writing it would have lost the stored one.
  EXPECT_EQ(photo("a.jpg").edits["focus"], "missed_focus");
}

TEST_F(Import, ChangedSourcesAndLongReasonsAreRefusedPerLine) {
  // The line was recorded before this write, so its checksum belongs to the old bytes.
  write_file(photos / "b.jpg", "different bytes");
  // With a 500-byte path and a broken literal after it, a reason that quoted the whole line would
  // pass the 300-byte limit.
  const std::string long_path(500, 'x');
  const OrderedJson answer =
      run(line("b.jpg") + "\n" + "{\"relative_path\": \"" + long_path + "\", \"x\": tru}\n");
  EXPECT_EQ(answer["imported"], 0);
  EXPECT_EQ(answer["skipped"][0]["reason"], "Source checksums do not match.");
  EXPECT_LE(vantrel::Json(answer["skipped"][1]["reason"]).get<std::string>().size(), 300u);
}

TEST_F(Import, UnusableFilesAndFoldersRefuseTheWholeImport) {
  const std::string message = "Choose an Ombriel reviews.jsonl file under 32 MB.";
  EXPECT_EQ(refusal([&] { import_results(store, library, (temp / "missing.jsonl").string()); }),
            message);
  EXPECT_EQ(refusal([&] { import_results(store, library, photos.string()); }), message);
  write_file(temp / "real.jsonl", line("a.jpg"));
  // The link leads to a line that could be imported, so the refusal comes from the link itself.
  fs::create_symlink(temp / "real.jsonl", temp / "link.jsonl");
  EXPECT_EQ(refusal([&] { import_results(store, library, (temp / "link.jsonl").string()); }),
            message);
  write_file(temp / "big.jsonl", "");
  // One byte over the limit is the smallest size that must fail, and resizing avoids writing out
  // the content.
  fs::resize_file(temp / "big.jsonl", MAX_IMPORT_BYTES + 1);
  EXPECT_EQ(refusal([&] { import_results(store, library, (temp / "big.jsonl").string()); }),
            message);
  EXPECT_EQ(refusal([&] { import_results(store, "unknown", (temp / "real.jsonl").string()); }),
            "Choose the matching photo folder before importing saved results.");
  EXPECT_EQ(photo("a.jpg").status, PhotoStatus::kReady);
}

}  // namespace
}  // namespace companion
