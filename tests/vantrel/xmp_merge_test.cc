/*
 * Checks the merging, clearing and reformatting of sidecar bytes in memory, with strings in and
 * strings out. Results are searched as text, and where exiftool and exiv2 are installed they are
 * also written to a temporary file and read by both, since text that looks right may still be read
 * differently. Refusals are compared by the message of the thrown MetadataError. Many tests feed a
 * result back in, because a second merge must reproduce the same bytes for an unchanged sidecar to
 * be recognised. Small packets are built in place, and larger ones come from real editors'
 * fixtures.
 */
#include "vantrel/xmp_merge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/metadata_readers.h"
#include "tests/support/refusal.h"
#include "tests/support/temp_folder.h"
#include "vantrel/errors.h"
#include "vantrel/xmp_document.h"

namespace {

using testing_support::exiftool_tags;
using testing_support::exiv2_tags;
using testing_support::refusal;
using vantrel::Json;
using vantrel::merge_sidecar_bytes;
using vantrel::MetadataError;

// Fuller than a minimal assessment on purpose. The keywords hold a repeat in other letter case and
// a "|", the separator of hierarchical keywords; review_reason is empty, so it raises no flag; and
// quality has no field of its own in the sidecar.
Json assessment() {
  return Json::parse(R"({
    "focus": "sharp", "blur_type": "none", "model": "vision-7", "prompt_version": "p-3",
    "assessed_at": "2025-03-14T09:26:53Z", "reason": "Eyes are crisp.",
    "subjects": [{"name": "cyclist", "box": [1, 2, 3, 4]}], "keywords": ["bike", "Bike", "a|b"],
    "review_reason": "", "quality": {"score": 0.82, "reason": "Clean light"}
  })");
}

int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  // The search resumes one character after the last match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// An empty path means the shared fixtures are absent. Callers test for that and either skip or go
// on with the documents they build themselves.
std::filesystem::path fixture(const std::string& name) {
  const std::filesystem::path shared = testing_support::fixtures();
  return shared.empty() ? shared : shared / "xmp" / name;
}

// The sidecars of real editors that are well-formed XML.
const std::vector<std::string> READABLE_FIXTURES = {
    "BlueSquare.xmp", "DSC_9034.NEF.xmp", "IMG_5910.xmp", "StaffPhotographer-Example.xmp",
    "XMP.xmp",        "test1.xmp"};

// Reads with both readers after writing `bytes` to a file.
struct Reading {
  Json exiftool;
  std::map<std::string, std::string> exiv2;
};
// The readers work on files, hence the temporary copy. Both run while the return value is being
// built, when the folder is still in scope.
Reading read_back(const std::string& bytes) {
  testing_support::TempFolder folder;
  testing_support::write_file(folder / "copy.xmp", bytes);
  return {exiftool_tags(folder / "copy.xmp"), exiv2_tags(folder / "copy.xmp")};
}

TEST(XmpMerge, NewDocumentCarriesLabelsAndFieldsThatBothReadersSee) {
  // No existing bytes means that a whole new packet is built, with the default profile and label
  // policy.
  const std::string merged = merge_sidecar_bytes(std::nullopt, assessment());
  EXPECT_TRUE(merged.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << merged;
  EXPECT_NE(merged.find("rdf:about=\"\""), std::string::npos) << merged;
  // Collects the position of each field's opening tag. Sorted positions prove that the fields
  // appear in the listed order, which keeps the output reproducible.
  std::vector<size_t> order;
  for (const char* field :
       {"model", "prompt_version", "assessed_at", "focus", "blur_type", "reason", "subjects",
        "keywords", "review_reason", "assessment_details"}) {
    order.push_back(merged.find("<vtl:" + std::string(field)));
    EXPECT_NE(order.back(), std::string::npos) << field << "\n" << merged;
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << merged;
  // The assessment has no override, so no field for one may appear, not even an empty one.
  EXPECT_EQ(merged.find("vtl:override"), std::string::npos);

  if (!testing_support::metadata_readers_installed()) GTEST_SKIP() << "exiftool/exiv2 missing";
  const Reading reading = read_back(merged);
  // "Bike" is dropped because it repeats "bike" apart from letter case, and "a|b" becomes "a/b"
  // because a "|" would split it into two levels in the hierarchical list. The flat list uses the
  // same cleaned text.
  const Json flat = {"Vantrel: Sharp", "Vantrel: No blur detected", "Vantrel: Content: bike",
                     "Vantrel: Content: a/b"};
  const Json hierarchy = {"Vantrel|Sharp", "Vantrel|No blur detected", "Vantrel|Content|bike",
                          "Vantrel|Content|a/b"};
  EXPECT_EQ(reading.exiftool["XMP-dc:Subject"], flat);
  EXPECT_EQ(reading.exiftool["XMP-lr:HierarchicalSubject"], hierarchy);
  EXPECT_EQ(reading.exiftool["XMP-vtl:Focus"], "sharp");
  EXPECT_EQ(reading.exiftool["XMP-vtl:Model"], "vision-7");
  // Structured values are stored as compact JSON text with sorted keys: box comes before name
  // although the input has them the other way round. The keywords field keeps the raw list,
  // including the repeat and the "|".
  EXPECT_EQ(reading.exiftool["XMP-vtl:Subjects"], R"([{"box":[1,2,3,4],"name":"cyclist"}])");
  EXPECT_EQ(reading.exiftool["XMP-vtl:Keywords"], R"(["bike","Bike","a|b"])");
  // Parts of the assessment without a field of their own are gathered here, in this case quality.
  EXPECT_EQ(reading.exiftool["XMP-vtl:Assessment_details"],
            R"({"quality":{"reason":"Clean light","score":0.82}})");
  EXPECT_EQ(reading.exiv2.at("Xmp.dc.subject"),
            "Vantrel: Sharp, Vantrel: No blur detected, Vantrel: Content: bike, "
            "Vantrel: Content: a/b");
  EXPECT_EQ(reading.exiv2.at("Xmp.lr.hierarchicalSubject"),
            "Vantrel|Sharp, Vantrel|No blur detected, Vantrel|Content|bike, Vantrel|Content|a/b");
  EXPECT_EQ(reading.exiv2.at("Xmp.vtl.focus"), "sharp");
  EXPECT_EQ(reading.exiv2.at("Xmp.vtl.reason"), "Eyes are crisp.");
  // The standard profile adds no colour label, so a new document has none.
  EXPECT_FALSE(reading.exiv2.contains("Xmp.xmp.Label"));
}

TEST(XmpMerge, LabelsFollowOverrideReviewAndKeywordRules) {
  struct Case {
    const char* name;
    Json changes;
    std::vector<std::string> labels;
  };
  // In the second row the override brings "Reviewed by you" and the decision in place of "Needs
  // review". In the third, uncertain focus already yields that flag, so the review reason adds no
  // second one. In the last, "  red \t bike " shrinks to "red bike", "RED BIKE" repeats it, the
  // blank is dropped and "x|y|z" turns into "x/y/z".
  const std::vector<Case> cases = {
      {"review reason flags a sharp photo",
       {{"review_reason", "Check the eyes"}, {"keywords", Json::array()}},
       {"Sharp", "No blur detected", "Needs review"}},
      {"override replaces the review flag",
       {{"review_reason", "Check"},
        {"keywords", Json::array()},
        {"override", {{"decision", "keep"}, {"focus", "sharp"}}}},
       {"Sharp", "No blur detected", "Reviewed by you", "Decision: Keep"}},
      {"uncertain is flagged once",
       {{"focus", "uncertain"}, {"review_reason", "x"}, {"keywords", Json::array()}},
       {"Needs review", "No blur detected"}},
      {"keywords collapse white space and drop repeats and blanks",
       {{"keywords", {"  red \t bike ", "RED BIKE", " ", "x|y|z"}}},
       {"Sharp", "No blur detected", "Content: red bike", "Content: x/y/z"}},
  };
  for (const Case& c : cases) {
    Json result = assessment();
    // update replaces whole top-level values, so a row's keyword list takes the place of the
    // default one and is not appended to it.
    result.update(c.changes);
    // The labels come without the "Vantrel" prefix. The merge adds it, as "Vantrel: " for flat
    // keywords and "Vantrel|" for hierarchical ones.
    EXPECT_EQ(vantrel::assessment_labels(result), c.labels) << c.name;
  }
  // An override may carry a decision without a focus. The label "Decision: Reject" becomes two
  // levels under Vantrel, and the decision also gets its own field.
  Json rejected = assessment();
  rejected["override"] = {{"decision", "reject"}};
  const std::string merged = merge_sidecar_bytes(std::nullopt, rejected);
  EXPECT_NE(merged.find("Vantrel|Decision|Reject"), std::string::npos);
  EXPECT_NE(merged.find("<vtl:decision>reject</vtl:decision>"), std::string::npos);
}

TEST(XmpMerge, AssessmentRefusalsComeInTheirOrder) {
  struct Case {
    Json result;
    std::string message;
  };
  // Starts from a valid assessment, so a row fails just for the values it changes.
  auto with = [](Json changes) {
    Json result = assessment();
    result.update(changes);
    return result;
  };
  Json without_model = assessment();
  without_model.erase("model");
  // Rows with two settings pin the order. An error together with the bad focus "blurry" reports
  // the failed assessment first, while an error of false does not count as a failure, so the bad
  // blur_type is reported. A reason of blanks counts as missing. The last two rows hold characters
  // outside the range that XML 1.0 allows.
  const std::vector<Case> cases = {
      {Json::array(), "A validated assessment object is required"},
      {with({{"error", "timeout"}, {"focus", "blurry"}}),
       "Skipped or failed assessments cannot receive focus tags"},
      {with({{"status", "skipped"}}), "Skipped or failed assessments cannot receive focus tags"},
      {with({{"error", false}, {"blur_type", "smear"}}),
       "A valid focus and blur_type assessment is required"},
      {without_model, "Assessment is missing model"},
      {with({{"reason", "  "}}), "Assessment is missing reason"},
      {with({{"subjects", "cat"}}), "Assessment subjects must be a list"},
      {with({{"override", {{"decision", "maybe"}}}}),
       "Override must contain a keep, review, or reject decision"},
      {with({{"keywords", {"a", 1}}}), "Assessment keywords must be a list of strings"},
      {with({{"reason", "bell \x07"}}), "Assessment contains a character XML cannot represent"},
      {with({{"keywords", {"\xEF\xBF\xBE"}}}),
       "Assessment contains a character XML cannot represent"},
  };
  for (const Case& c : cases) {
    // No existing sidecar is given, so the message can come from the assessment alone.
    EXPECT_EQ(refusal<MetadataError>([&] { merge_sidecar_bytes(std::nullopt, c.result); }),
              c.message)
        << c.result.dump();
  }
  // Here the assessment is valid, which leaves the profile and then the label policy as the sole
  // reason to refuse.
  EXPECT_EQ(refusal<MetadataError>([] { merge_sidecar_bytes(std::nullopt, assessment(), "lr"); }),
            "Export profile must be standard or capture_one");
  EXPECT_EQ(refusal<MetadataError>(
                [] { merge_sidecar_bytes(std::nullopt, assessment(), "standard", "keep"); }),
            "Label policy must be preserve or replace");
}

TEST(XmpMerge, HostileOrMalformedBytesAreRefusedBeforeAnythingIsMerged) {
  // Wraps the rows' content in a minimal packet that binds x, rdf and dc. The lr prefix is left
  // unbound, which the last row relies on.
  const std::string head =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">";
  const std::string tail = "</rdf:RDF></x:xmpmeta>";
  // Expanding lol2 would give six copies of a three-letter text, just 18 characters. The refusal
  // is therefore for the declaration itself and not for the size of the result.
  const std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 "
      "\"&lol;&lol;&lol;&lol;&lol;&lol;\">]>" +
      head + "<rdf:Description rdf:about=\"\">&lol2;</rdf:Description>" + tail;
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // The DTD check works on the raw text: it also rejects a declaration inside a comment, with
  // blanks after "<!" or in mixed letter case. The UTF-16 row gets past that scan and fails in the
  // parser; its length is passed explicitly because the literal contains zero bytes. The keyword
  // rows show which shapes cannot take another keyword: a plain value, an rdf:Alt, or two arrays
  // in one property.
  const std::vector<Case> cases = {
      {"entity bomb", bomb, "Existing XMP contains an unsupported DTD or entity declaration"},
      {"external entity", "<!DOCTYPE x SYSTEM \"http://example.invalid/x.dtd\">" + head + tail,
       "Existing XMP contains an unsupported DTD or entity declaration"},
      {"doctype inside a comment", "<!-- <!  doctype x> -->" + head + tail,
       "Existing XMP contains an unsupported DTD or entity declaration"},
      {"entity declaration alone", head + "<!-- <!EnTiTy -->" + tail,
       "Existing XMP contains an unsupported DTD or entity declaration"},
      {"doctype hidden in UTF-16",
       std::string("\xFF\xFE<\0!\0D\0O\0C\0T\0Y\0P\0E\0 \0x\0>\0", 24) + head + tail,
       "Existing XMP is invalid XML: "},
      {"broken", head + "<rdf:Description>" + tail, "Existing XMP is invalid XML: "},
      {"empty", "", "Existing XMP is invalid XML: "},
      {"no RDF", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>",
       "Existing XMP must contain exactly one RDF document"},
      {"two RDF", "<r>" + head + tail + head + tail + "</r>",
       "Existing XMP must contain exactly one RDF document"},
      {"scalar keyword", head + "<rdf:Description rdf:about=\"\" dc:subject=\"a\"/>" + tail,
       "Existing dc:subject uses an unsupported scalar representation"},
      {"keyword alternative",
       head +
           "<rdf:Description><dc:subject><rdf:Alt><rdf:li>a</rdf:li></rdf:Alt></dc:subject>"
           "</rdf:Description>" +
           tail,
       "Existing dc:subject is not a supported keyword array"},
      {"two keyword arrays",
       head + "<rdf:Description><dc:subject><rdf:Bag/><rdf:Seq/></dc:subject></rdf:Description>" +
           tail,
       "Existing dc:subject is not a supported keyword array"},
      {"hierarchical text",
       head +
           "<rdf:Description xmlns:lr=\"http://ns.adobe.com/lightroom/1.0/\">"
           "<lr:hierarchicalSubject>a|b</lr:hierarchicalSubject></rdf:Description>" +
           tail,
       "Existing lr:hierarchicalSubject is not a supported keyword array"},
      {"not XMP at all", "\x89PNG\r\n", "Existing XMP is invalid XML: "},
      // Found by fuzzing: merged once, the undeclared prefix became bound, and merging again
      // moved the keywords into it.
      {"undeclared prefix",
       head +
           "<rdf:Description rdf:about=\"\"><lr:hierarchicalSubject><rdf:Bag><rdf:li>mine"
           "</rdf:li></rdf:Bag></lr:hierarchicalSubject></rdf:Description>" +
           tail,
       "Existing XMP is invalid XML: Namespace prefix lr on hierarchicalSubject is not defined"},
  };
  for (const Case& c : cases) {
    const std::string message =
        refusal<MetadataError>([&] { merge_sidecar_bytes(c.bytes, assessment()); });
    // A prefix is compared because the parser's own words may follow. An empty expectation would
    // match anything, so it is ruled out.
    EXPECT_TRUE(message.starts_with(c.message) && !c.message.empty()) << c.name << ": " << message;
  }

  // The bound is exactly 32 MiB: padding after the packet counts.
  std::string largest = head + tail;
  largest.resize(vantrel::MAX_XMP_BYTES, ' ');
  // Spaces after the root element are legal XML, so a packet padded to the limit still parses and
  // merges.
  EXPECT_NO_THROW(merge_sidecar_bytes(largest, assessment()));
  largest.push_back(' ');
  EXPECT_EQ(refusal<MetadataError>([&] { merge_sidecar_bytes(largest, assessment()); }),
            "Existing XMP is too large for a safe merge");
}

TEST(XmpMerge, MergingAgainGivesIdenticalBytes) {
  Json overridden = assessment();
  // The override disagrees with the assessment's own focus, which stays sharp. This lets the
  // checks below see which of the two drives the focus label.
  overridden["override"] = {{"decision", "review"}, {"focus", "uncertain"}};
  for (const char* profile : {"standard", "capture_one"}) {
    // The new document comes first in the list, so the loop still tests something when no fixtures
    // are present.
    std::vector<std::optional<std::string>> originals = {std::nullopt};
    for (const std::string& name : READABLE_FIXTURES) {
      if (!fixture(name).empty()) originals.push_back(testing_support::read_file(fixture(name)));
    }
    for (const auto& original : originals) {
      const std::string once = merge_sidecar_bytes(original, assessment(), profile);
      // Feeding the output back must change nothing: labels and fields that are already there have
      // to be recognised and neither added again nor moved.
      const std::string twice = merge_sidecar_bytes(once, assessment(), profile);
      EXPECT_EQ(twice, once) << profile;
      // A changed verdict replaces the old labels and fields instead of adding to them.
      const std::string changed = merge_sidecar_bytes(once, overridden, profile, "replace");
      EXPECT_EQ(occurrences(changed, "<vtl:focus>"), 1);
      // The Sharp label is still there once although the override says uncertain. The label
      // follows the assessment's own focus, and the override adds its decision.
      EXPECT_EQ(occurrences(changed, "Vantrel|Sharp"), 1);
      EXPECT_EQ(occurrences(changed, "Vantrel|Decision|Review"), 1);
      // Going back to the first verdict must give the same bytes whether or not the override was
      // merged in between, so the override leaves no trace.
      EXPECT_EQ(merge_sidecar_bytes(changed, assessment(), profile, "replace"),
                merge_sidecar_bytes(once, assessment(), profile, "replace"));
    }
  }
}

// Every tag the readers see in the original that the merge has no business with.
Json unrelated(Json tags) {
  // The keyword lists and the colour label are shared with the user and get their own checks, and
  // the toolkit tag is left out of the comparison as well.
  for (const char* ours :
       {"XMP-dc:Subject", "XMP-lr:HierarchicalSubject", "XMP-xmp:Label", "XMP-x:XMPToolkit"}) {
    tags.erase(ours);
  }
  for (auto it = tags.begin(); it != tags.end();) {
    // erase returns the next valid iterator, so the loop advances by itself only when a tag is
    // kept. The parameter is a copy, which leaves the caller's tags intact.
    it = it.key().starts_with("XMP-vtl:") ? tags.erase(it) : std::next(it);
  }
  return tags;
}

// What a reader prints for a tag, numbers included.
std::string shown(const Json& tag) { return tag.is_string() ? tag.get<std::string>() : tag.dump(); }

TEST(XmpMerge, RealSidecarsKeepEveryUnrelatedFieldAndGainOurs) {
  if (testing_support::fixtures().empty()) GTEST_SKIP() << "fixtures missing";
  if (!testing_support::metadata_readers_installed()) GTEST_SKIP() << "exiftool/exiv2 missing";
  Json marked = assessment();
  // -1 is the lowest rating that marks accept, and Purple is not the colour that sharp focus
  // gives, so it cannot be mistaken for the verdict's own label.
  marked["marks"] = {{"rating", -1}, {"label", "Purple"}};
  for (const std::string& name : READABLE_FIXTURES) {
    const std::string original = testing_support::read_file(fixture(name));
    const Json before = exiftool_tags(fixture(name));
    for (const char* profile : {"standard", "capture_one"}) {
      // Marks replace only the rating and the label.
      const Reading with_marks =
          read_back(merge_sidecar_bytes(original, marked, profile, "preserve"));
      // The rating is taken out on both sides because the marks change it. What remains must be
      // equal, which would reveal a lost, altered or added tag.
      Json rest = unrelated(with_marks.exiftool), rest_before = unrelated(before);
      rest.erase("XMP-xmp:Rating");
      rest_before.erase("XMP-xmp:Rating");
      EXPECT_EQ(rest, rest_before) << name << " " << profile;
      // exiftool may report the rating as a number or as text, so it is turned into text first;
      // the exiv2 map holds strings already.
      EXPECT_EQ(shown(with_marks.exiftool["XMP-xmp:Rating"]), "-1") << name;
      EXPECT_EQ(with_marks.exiv2.at("Xmp.xmp.Rating"), "-1") << name;
      EXPECT_EQ(with_marks.exiftool["XMP-xmp:Label"], "Purple") << name;
      EXPECT_EQ(with_marks.exiv2.at("Xmp.xmp.Label"), "Purple") << name;

      const std::string merged = merge_sidecar_bytes(original, assessment(), profile, "replace");
      const Reading after = read_back(merged);
      // No rating is removed this time: without marks the user's rating has to come through
      // unchanged.
      EXPECT_EQ(unrelated(after.exiftool), unrelated(before)) << name << " " << profile;
      EXPECT_EQ(after.exiftool["XMP-vtl:Focus"], "sharp") << name;
      EXPECT_EQ(after.exiv2.at("Xmp.vtl.focus"), "sharp") << name;
      Json hierarchy = after.exiftool["XMP-lr:HierarchicalSubject"];
      // A list with a single entry can arrive as a plain value, so it is wrapped before the
      // search. The flat keywords below get the same treatment.
      if (!hierarchy.is_array()) hierarchy = Json::array({hierarchy});
      // The hierarchical keywords are written under both profiles, unlike the flat ones.
      EXPECT_NE(std::find(hierarchy.begin(), hierarchy.end(), "Vantrel|Content|bike"),
                hierarchy.end())
          << name;
      // The user's own keywords stay, whichever profile.
      Json subjects_before = before.value("XMP-dc:Subject", Json::array());
      if (!subjects_before.is_array()) subjects_before = Json::array({subjects_before});
      Json subjects_after = after.exiftool.value("XMP-dc:Subject", Json::array());
      if (!subjects_after.is_array()) subjects_after = Json::array({subjects_after});
      for (const Json& keyword : subjects_before) {
        EXPECT_NE(std::find(subjects_after.begin(), subjects_after.end(), keyword),
                  subjects_after.end())
            << name << " lost " << keyword;
      }
      const bool standard = std::string(profile) == "standard";
      // The comparison works in both directions: the flat label must be present under standard and
      // absent under capture_one.
      EXPECT_EQ(std::find(subjects_after.begin(), subjects_after.end(), "Vantrel: Sharp") !=
                    subjects_after.end(),
                standard)
          << name;
      if (!standard) {
        // Green is the colour for sharp focus. The replace policy puts it in place of a label that
        // the fixture may already have.
        EXPECT_EQ(after.exiftool["XMP-xmp:Label"], "Green") << name;
      }
      // A description about a named resource is the packet's own: it keeps the one array.
      if (name == "StaffPhotographer-Example.xmp") {
        EXPECT_EQ(occurrences(merged, "<dc:subject>"), 1) << merged;
      }
    }
  }
}

TEST(XmpMerge, PrefixesAreNeverRebound) {
  // Binds dc to an unrelated namespace. Writing dc:subject here would put our keywords into that
  // namespace, and binding dc anew would change the meaning of dc:thing.
  const std::string foreign_dc =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
      "xmlns:dc=\"http://example.com/not-dublin-core/\"><dc:thing>kept</dc:thing>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  const std::string merged = merge_sidecar_bytes(foreign_dc, assessment());
  // The Dublin Core namespace gets the next free name, dc1, and the foreign element stays as it
  // was.
  EXPECT_NE(merged.find("xmlns:dc1=\"http://purl.org/dc/elements/1.1/\""), std::string::npos)
      << merged;
  EXPECT_NE(merged.find("<dc1:subject>"), std::string::npos);
  EXPECT_NE(merged.find("<dc:thing>kept</dc:thing>"), std::string::npos);

  // A namespace bound under another prefix anywhere is reused: readers refuse a namespace
  // with two prefixes.
  const std::string old_prefix =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
      "xmlns:xap=\"http://ns.adobe.com/xap/1.0/\" xap:Rating=\"4\"/><rdf:Description "
      "rdf:about=\"\"/></rdf:RDF></x:xmpmeta>";
  // The capture_one profile is used because it writes a colour label, which needs the XMP basic
  // namespace. That is already bound as xap, so the element must be xap:Label and no xmp prefix
  // may be declared.
  const std::string labelled = merge_sidecar_bytes(old_prefix, assessment(), "capture_one");
  EXPECT_NE(labelled.find("<xap:Label>Green</xap:Label>"), std::string::npos) << labelled;
  EXPECT_EQ(labelled.find("xmlns:xmp="), std::string::npos) << labelled;
  // The text checks above have run by now, so the test simply ends without the readers and is not
  // marked as skipped.
  if (!testing_support::metadata_readers_installed()) return;
  const Reading reading = read_back(labelled);
  // exiv2 names properties by namespace and not by the prefix in the file, so a value written as
  // xap:Label is found under its xmp key.
  EXPECT_EQ(reading.exiv2.at("Xmp.xmp.Label"), "Green");
  EXPECT_EQ(reading.exiv2.at("Xmp.xmp.Rating"), "4");
}

// A simple RDF property can be a child element or an attribute of the description. The two
// parameters let a test choose either form, with dc and xmp already bound.
std::string with_description(const std::string& inside, const std::string& attributes = "") {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
         "rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
         "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" " +
         attributes + ">" + inside + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

TEST(XmpMerge, CaptureOneColourFollowsTheLabelPolicy) {
  // The assessment is sharp, whose colour is Green. Preserve keeps the editor's Blue, and replace
  // leaves exactly one Green label and no Blue.
  const std::string blue = with_description("<xmp:Label>Blue</xmp:Label>");
  EXPECT_NE(merge_sidecar_bytes(blue, assessment(), "capture_one", "preserve").find("Blue"),
            std::string::npos);
  const std::string replaced = merge_sidecar_bytes(blue, assessment(), "capture_one", "replace");
  EXPECT_EQ(replaced.find("Blue"), std::string::npos);
  EXPECT_EQ(occurrences(replaced, "<xmp:Label>Green</xmp:Label>"), 1);
  // Under the standard profile the focus sets no colour, even when the policy would allow it to be
  // replaced.
  EXPECT_EQ(merge_sidecar_bytes(blue, assessment(), "standard", "replace").find("Green"),
            std::string::npos);
  // A label that holds an array has no single text to replace, so the merge refuses it instead of
  // discarding the structure.
  const std::string structured =
      with_description("<xmp:Label><rdf:Bag><rdf:li>Blue</rdf:li></rdf:Bag></xmp:Label>");
  EXPECT_EQ(refusal<MetadataError>(
                [&] { merge_sidecar_bytes(structured, assessment(), "capture_one", "replace"); }),
            "Existing xmp:Label is not a supported text value");
  // An attribute label equal to the colour is left where it is.
  const std::string green = with_description("", "xmp:Label=\"Green\"");
  const std::string kept = merge_sidecar_bytes(green, assessment(), "capture_one", "replace");
  // Adding an element beside the attribute would give the description two labels, so the absence
  // of the element is checked as well.
  EXPECT_NE(kept.find("xmp:Label=\"Green\""), std::string::npos) << kept;
  EXPECT_EQ(kept.find("<xmp:Label>"), std::string::npos);
}

TEST(XmpMerge, MarksSetTheRatingAndOutrankTheFocusColour) {
  // The rating is an attribute and the label an element, so the rows exercise both forms in one
  // packet.
  const std::string rated_blue =
      with_description("<xmp:Label>Blue</xmp:Label>", "xmp:Rating=\"3\"");
  struct Case {
    std::optional<std::string> original;
    Json marks;
    const char* profile;
    const char* policy;
    const char* rating;  // as the readers print it; "" for none
    const char* label;
  };
  // Rating and label are independent: a mark for one leaves the other as the editor had it. A
  // rating of 0 is a real value that replaces 3, not a sign that none was given. In the last row
  // standard writes no focus colour, so the label stays empty.
  const Case cases[] = {
      // No marks: the editor's rating and label stay (capture_one preserves the label).
      {rated_blue, Json::object(), "capture_one", "preserve", "3", "Blue"},
      {rated_blue, {{"rating", -1}}, "standard", "preserve", "-1", "Blue"},
      {rated_blue, {{"rating", 0}}, "standard", "replace", "0", "Blue"},
      // The photographer's label wins under either policy, and over the focus colour.
      {rated_blue, {{"rating", 5}, {"label", "Purple"}}, "capture_one", "preserve", "5", "Purple"},
      {rated_blue, {{"label", "Red"}}, "standard", "replace", "3", "Red"},
      {std::nullopt,
       {{"rating", -1}, {"label", "Yellow"}},
       "capture_one",
       "replace",
       "-1",
       "Yellow"},
      {std::nullopt, Json::object(), "capture_one", "replace", "", "Green"},
      {std::nullopt, {{"rating", 5}}, "standard", "replace", "5", ""},
  };
  for (const Case& c : cases) {
    Json result = assessment();
    // The key is set even for the rows without marks, so an empty object must act like no marks at
    // all.
    result["marks"] = c.marks;
    const std::string merged = merge_sidecar_bytes(c.original, result, c.profile, c.policy);
    const std::string where = c.marks.dump() + " " + c.profile + " " + c.policy;
    // Merging the same marks again must give the same bytes, under preserve as well as replace.
    EXPECT_EQ(merge_sidecar_bytes(merged, result, c.profile, c.policy), merged) << where;
    if (!testing_support::metadata_readers_installed()) continue;
    const Reading reading = read_back(merged);
    // A missing rating is mapped to an empty string, so that rows expecting none and rows
    // expecting a value share one comparison.
    EXPECT_EQ(reading.exiftool.contains("XMP-xmp:Rating")
                  ? shown(reading.exiftool["XMP-xmp:Rating"])
                  : "",
              c.rating)
        << where;
    EXPECT_EQ(reading.exiv2.contains("Xmp.xmp.Rating") ? reading.exiv2.at("Xmp.xmp.Rating") : "",
              c.rating)
        << where;
    EXPECT_EQ(reading.exiftool.value("XMP-xmp:Label", ""), c.label) << where;
    EXPECT_EQ(reading.exiv2.contains("Xmp.xmp.Label") ? reading.exiv2.at("Xmp.xmp.Label") : "",
              c.label)
        << where;
    // Marks are the photographer's, not the verdict's: invalidation leaves them.
    const std::string cleared = vantrel::invalidated_sidecar_bytes(merged);
    // An empty expectation means there is no rating to look for. Otherwise it may stand as an
    // element or as an attribute, since the merge can keep the form it found.
    if (*c.rating != '\0') {
      const std::string rating = c.rating;
      EXPECT_TRUE(cleared.find("<xmp:Rating>" + rating + "<") != std::string::npos ||
                  cleared.find("xmp:Rating=\"" + rating + "\"") != std::string::npos)
          << cleared;
    }
  }
  // 6 and -2 lie just outside the range of -1 to 5. The other values fail on type, on the letter
  // case or name of the colour, on an unknown key, or for being a list instead of an object.
  for (const Json& wrong :
       {Json{{"rating", 6}}, Json{{"rating", -2}}, Json{{"rating", "5"}}, Json{{"label", "red"}},
        Json{{"label", "Orange"}}, Json{{"flag", "pick"}}, Json::array({5})}) {
    Json result = assessment();
    result["marks"] = wrong;
    EXPECT_EQ(refusal<MetadataError>([&] { merge_sidecar_bytes(std::nullopt, result); }),
              "Marks must hold a rating from -1 to 5 and a supported color label")
        << wrong;
  }
}

TEST(XmpMerge, CaptureOneTakesOutOnlyTheAppsFlatKeywords) {
  // Once our one flat keyword is taken out the array is empty, and the whole dc:subject property
  // goes with it.
  const std::string only_ours = with_description(
      "<dc:subject><rdf:Bag><rdf:li>Vantrel: Sharp</rdf:li></rdf:Bag></dc:subject>");
  EXPECT_EQ(merge_sidecar_bytes(only_ours, assessment(), "capture_one").find("dc:subject"),
            std::string::npos);
  const std::string mixed = with_description(
      "<dc:subject><rdf:Bag><rdf:li>Vantrel: Sharp</rdf:li><rdf:li>holiday</rdf:li></rdf:Bag>"
      "</dc:subject>");
  // With a user's keyword beside ours the array stays and loses just the entry that starts with
  // our prefix.
  const std::string kept = merge_sidecar_bytes(mixed, assessment(), "capture_one");
  EXPECT_NE(kept.find("<rdf:li>holiday</rdf:li>"), std::string::npos);
  EXPECT_EQ(kept.find("Vantrel: "), std::string::npos);
  // The same keyword written as an attribute. The capture_one profile merely has to remove it, so
  // this works, while standard needs an array to add to and refuses the scalar.
  const std::string scalar = with_description("", "dc:subject=\"Vantrel: Sharp\"");
  EXPECT_EQ(merge_sidecar_bytes(scalar, assessment(), "capture_one").find("dc:subject"),
            std::string::npos);
  EXPECT_EQ(refusal<MetadataError>([&] { merge_sidecar_bytes(scalar, assessment()); }),
            "Existing dc:subject uses an unsupported scalar representation");
  // A user's qualified or commented array is never removed whole.
  const std::string commented = with_description(
      "<dc:subject><rdf:Bag><rdf:li>Vantrel: Sharp</rdf:li></rdf:Bag><!-- mine --></dc:subject>");
  // The array inside is emptied as above, but the comment next to it is the user's, so the
  // property stays.
  EXPECT_NE(merge_sidecar_bytes(commented, assessment(), "capture_one").find("<!-- mine -->"),
            std::string::npos);
}

TEST(XmpMerge, InvalidationRemovesOnlyTheAppsData) {
  const std::string user = with_description(
      "<xmp:Rating>4</xmp:Rating><dc:subject><rdf:Bag><rdf:li>holiday</rdf:li></rdf:Bag>"
      "</dc:subject>");
  // A sidecar without our data comes back byte for byte, which lets the caller see that there is
  // nothing to write.
  EXPECT_EQ(vantrel::invalidated_sidecar_bytes(user), user);
  const std::string merged = merge_sidecar_bytes(user, assessment(), "capture_one", "replace");
  const std::string cleared = vantrel::invalidated_sidecar_bytes(merged);
  EXPECT_EQ(cleared.find("Vantrel"), std::string::npos) << cleared;
  EXPECT_EQ(cleared.find("<vtl:"), std::string::npos) << cleared;
  EXPECT_NE(cleared.find("<xmp:Rating>4</xmp:Rating>"), std::string::npos);
  // The merge added this colour, yet it stays: invalidation removes our keywords and fields and
  // leaves xmp:Label as it finds it.
  EXPECT_NE(cleared.find("<xmp:Label>Green</xmp:Label>"), std::string::npos);
  EXPECT_NE(cleared.find("holiday"), std::string::npos);
  // Clearing a second time finds nothing more to remove and must not reshape the text either.
  EXPECT_EQ(vantrel::invalidated_sidecar_bytes(cleared), cleared);
}

TEST(XmpMerge, ReformatChangesOnlyWhatCaptureOneNeeds) {
  const std::string merged = merge_sidecar_bytes(std::nullopt, assessment(), "standard");
  // Without a focus, or with "unassessed", the bytes stay as they are even though they contain
  // flat keywords that capture_one would drop. The standard profile changes nothing for a real
  // focus either.
  EXPECT_EQ(vantrel::reformat_sidecar_bytes(merged, std::nullopt), merged);
  EXPECT_EQ(vantrel::reformat_sidecar_bytes(merged, "unassessed"), merged);
  EXPECT_EQ(vantrel::reformat_sidecar_bytes(merged, "sharp", "standard"), merged);
  // No profile is passed, and the result is the capture_one form: flat keywords gone, hierarchical
  // ones kept, a colour added. The given focus decides the colour alone, so missed_focus gives Red
  // while the stored Sharp label stays.
  const std::string reformatted = vantrel::reformat_sidecar_bytes(merged, "missed_focus");
  EXPECT_EQ(reformatted.find("Vantrel: "), std::string::npos);
  EXPECT_NE(reformatted.find("Vantrel|Sharp"), std::string::npos);
  EXPECT_NE(reformatted.find("<xmp:Label>Red</xmp:Label>"), std::string::npos);
  // Formatting the result again with the same focus must leave it unchanged.
  EXPECT_EQ(vantrel::reformat_sidecar_bytes(reformatted, "missed_focus"), reformatted);
  // Unlike a merge, which builds a new packet when there are no bytes, reformatting needs an
  // existing sidecar.
  EXPECT_EQ(refusal<MetadataError>([] { vantrel::reformat_sidecar_bytes(std::nullopt, "sharp"); }),
            "Existing XMP must be bytes");
  // A focus outside the known values is refused, whereas "unassessed" above is accepted and has no
  // effect.
  EXPECT_EQ(refusal<MetadataError>([&] { vantrel::reformat_sidecar_bytes(merged, "blurry"); }),
            "A valid focus is required for a color label");
}

}  // namespace
