// The photo, library and event routes over real loopback HTTP against the real companion.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "companion/catalog/store.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/companion_process.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

using testing_support::Companion;
using testing_support::HttpResponse;
using testing_support::plant_library;
using testing_support::plant_photo;
using testing_support::TempFolder;

// A 64-character id made of one repeated character. Lower-case hex digits give ids the photo route
// looks up; 'A', or a string one character short, gives an id it refuses by its form.
std::string id_of(char digit) { return std::string(64, digit); }

const std::string LIBRARY = "0123456789abcdef01234567";

// A review result in which only the focus, description and keywords vary. The other fields are
// fixed, so a text search in these tests can be traced to the few words passed in.
Json reviewed(const std::string& focus, const std::string& description, Json keywords) {
  return Json{{"focus", focus},
              {"description", description},
              {"keywords", std::move(keywords)},
              {"reason", ""},
              {"blur_type", "none"},
              {"review_reason", ""},
              {"subjects", Json::array()}};
}

// A companion on a workspace whose catalog holds one library of five photos: three reviewed
// (a dog, a bicycle, a soft portrait), one ready and one inactive.
class PhotoRoutes : public ::testing::Test {
 protected:
  // The catalog and companion are built once and shared by all tests of the suite, so changes made
  // by one test stay for the next. PhotoPageShape expects photo b unmarked and must run before
  // MarksAndTheirFilters; Edits expects no missed_focus photo when it starts and changes only
  // photo c.
  static void SetUpTestSuite() {
    temp_ = new TempFolder();
    const auto workspace = *temp_ / "workspace";
    {
      // The rows are written straight into the catalog. The block closes this store before the
      // companion is started on the same workspace.
      Store store(workspace);
      plant_library(store, LIBRARY);
      // Photo a alone gets source paths and hashes, because PhotoPaths reads them back in the
      // detail answer.
      plant_photo(
          store, id_of('a'), LIBRARY,
          {{"relative_path", "b/Dog.jpg"},
           {"status", "complete"},
           {"photo", {{"format", "jpeg"}, {"paired", false}, {"source_paths", {"b/Dog.jpg"}}}},
           {"source_hashes", {{"b/Dog.jpg", std::string(64, '1')}}},
           {"result", reviewed("sharp", "A dog on the beach", {"dog", "beach"})}});
      // The keyword is "Bicycle" and the word "bike" appears nowhere, so a search for bike can
      // find this photo only through related words.
      plant_photo(store, id_of('b'), LIBRARY,
                  {{"relative_path", "a/ride.jpg"},
                   {"status", "complete"},
                   {"result", reviewed("sharp", "Morning ride", {"Bicycle"})}});
      // The capital C in the path tests the name order: ignoring case it falls between b/Dog.jpg
      // and d/new.jpg, while plain byte order would put it first.
      plant_photo(store, id_of('c'), LIBRARY,
                  {{"relative_path", "C/portrait.jpg"},
                   {"status", "complete"},
                   {"result", reviewed("slightly_soft", "Portrait by the window", {"portrait"})}});
      // No status and no result are given: this is the photo that the ready filter lists and that
      // an edit must refuse.
      plant_photo(store, id_of('d'), LIBRARY, {{"relative_path", "d/new.jpg"}});
      // An inactive photo is missing from the listings, yet its id still answers in PhotoPaths.
      plant_photo(store, id_of('e'), LIBRARY, {{"relative_path", "e/gone.jpg"}, {"active", 0}});
      vantrel::CameraFacts dog;
      dog.captured = "2024-06-15T19:04:11";
      dog.make = "NIKON CORPORATION";
      dog.aperture = 2.8;
      // Photo d was captured about an hour before photo a, the reverse of their name order, so
      // sorting by capture time gives a visibly different list. Photos b and c get no camera row
      // and so have no capture time.
      vantrel::CameraFacts earlier;
      earlier.captured = "2024-06-15T18:00:00";
      store.connection([&](Connection& db) {
        for (const auto& [id, facts] :
             {std::pair{id_of('a'), dog}, std::pair{id_of('d'), earlier}}) {
          // The capture time is stored twice, in its own column and inside the facts JSON, and
          // both are taken from the same object so that they agree.
          db.run("INSERT INTO photo_camera (photo_id, captured, facts) VALUES (?, ?, ?)", id,
                 facts.captured, Json(facts));
        }
      });
    }
    companion_ = new Companion({}, {}, workspace);
  }
  static void TearDownTestSuite() {
    // The companion goes first, because its workspace lies inside the temporary folder.
    delete companion_;
    delete temp_;
  }

  // Keeps the order of the answer, so comparing the result checks the sorting as well as the
  // selection. It expects a photo page: on a const Json, operator[] requires the key to exist.
  static std::vector<std::string> listed(const HttpResponse& response) {
    std::vector<std::string> paths;
    const Json page = response.json();
    for (const auto& photo : page["photos"]) paths.push_back(photo["relative_path"]);
    return paths;
  }

  static TempFolder* temp_;
  static Companion* companion_;
};

// Static members declared in the class still need one definition outside it. Both stay null until
// SetUpTestSuite runs.
TempFolder* PhotoRoutes::temp_ = nullptr;
Companion* PhotoRoutes::companion_ = nullptr;

TEST_F(PhotoRoutes, PhotoPageParameters) {
  // The last word begins at character 604, after "dog" and 600 spaces. Finding b/Dog.jpg shows
  // that this word takes no part in the search, since a query needs all its words to match:
  // "window dog" finds nothing although each word alone has a photo.
  const std::string long_text = "dog" + std::string(600, '+') + "unmatched";  // "+" is a space
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> paths;  // for 200
    std::string error;               // for 400
  };
  // Out-of-range numbers are clamped, not refused: limit 0 acts as 1 and offset -5 as 0, while an
  // offset past the end gives an empty page. "%2B2" decodes to "+2" and counts as 2; "ten" and
  // "1.5" are errors. Sorting by capture time puts d before a, then the photos without a time by
  // name, and a text search does not change that order. A focus written inside the text may not
  // contradict the focus argument.
  const Case cases[] = {
      {"", 200, {"a/ride.jpg", "b/Dog.jpg", "C/portrait.jpg", "d/new.jpg"}, ""},
      {"?limit=0", 200, {"a/ride.jpg"}, ""},
      {"?limit=500", 200, {"a/ride.jpg", "b/Dog.jpg", "C/portrait.jpg", "d/new.jpg"}, ""},
      {"?offset=-5&limit=2", 200, {"a/ride.jpg", "b/Dog.jpg"}, ""},
      {"?offset=3", 200, {"d/new.jpg"}, ""},
      {"?offset=99", 200, {}, ""},
      {"?limit=%2B2", 200, {"a/ride.jpg", "b/Dog.jpg"}, ""},
      {"?limit=ten", 400, {}, "limit must be a whole number."},
      {"?offset=1.5", 400, {}, "offset must be a whole number."},
      {"?text=bike", 200, {"a/ride.jpg"}, ""},
      {"?text=" + long_text, 200, {"b/Dog.jpg"}, ""},
      {"?text=window+dog", 200, {}, ""},
      {"?status=ready", 200, {"d/new.jpg"}, ""},
      {"?library=" + LIBRARY + "&focus=sharp", 200, {"a/ride.jpg", "b/Dog.jpg"}, ""},
      {"?library=ffffffffffffffffffffffff", 200, {}, ""},
      {"?quality=top", 200, {}, ""},
      {"?focus=blurry",
       400,
       {},
       "focus filter must be sharp, slightly_soft, missed_focus, or uncertain"},
      {"?quality=best", 400, {}, "quality filter must be top"},
      {"?sort=captured", 200, {"d/new.jpg", "b/Dog.jpg", "a/ride.jpg", "C/portrait.jpg"}, ""},
      {"?sort=captured&text=jpg",
       200,
       {"d/new.jpg", "b/Dog.jpg", "a/ride.jpg", "C/portrait.jpg"},
       ""},
      {"?sort=name", 200, {"a/ride.jpg", "b/Dog.jpg", "C/portrait.jpg", "d/new.jpg"}, ""},
      {"?sort=newest", 400, {}, "sort must be name or captured."},
      {"?text=focus:sharp&focus=uncertain",
       400,
       {},
       "query and focus argument specify different filters"},
  };
  for (const auto& c : cases) {
    const HttpResponse response = companion_->get("/api/photos" + c.query);
    // Fatal, because the page is read next and an error answer has no photo list.
    ASSERT_EQ(response.status, c.status) << c.query << " " << response.body;
    if (c.status == 200) {
      EXPECT_EQ(listed(response), c.paths) << c.query;
    } else {
      EXPECT_EQ(response.error(), c.error) << c.query;
    }
  }
}

TEST_F(PhotoRoutes, PhotoPageShape) {
  // Only photo b matches, through its keyword, so the total is 1 and element 0 below is known to
  // be that photo.
  const HttpResponse response = companion_->get("/api/photos?text=bike&offset=0&limit=5");
  ASSERT_EQ(response.status, 200) << response.body;
  // Member order is part of the answer.
  EXPECT_EQ(response.body.substr(0, 21), R"({"total":1,"offset":0)");
  const Json page = response.json();
  // The words searched for and the filters are reported apart; a filter that was not given is an
  // empty string, not a missing member.
  EXPECT_EQ(page["search"], Json({{"kind", "contextual_metadata"},
                                  {"query", "bike"},
                                  {"filters", {{"focus", ""}, {"quality", ""}}}}));
  const Json& photo = page["photos"][0];
  std::vector<std::string> keys;
  // Json keeps its members sorted by key, which would hide their order in the answer. The body is
  // therefore parsed a second time into a type that keeps them as sent.
  const OrderedJson ordered = OrderedJson::parse(response.body);
  for (const auto& [key, value] : ordered["photos"][0].items()) keys.push_back(key);
  const std::vector<std::string> expected = {"id",
                                             "library_id",
                                             "relative_path",
                                             "status",
                                             "format",
                                             "paired",
                                             "effective",
                                             "edited",
                                             "error",
                                             "updated",
                                             "top_quality",
                                             "processing_mode",
                                             "credit_quote_units",
                                             "pricing_version",
                                             "marks",
                                             "why_matched",
                                             "matched_terms",
                                             "relevance"};
  EXPECT_EQ(keys, expected);
  // The reason names the stored keyword in lower case together with the word that led to it, while
  // the matched terms hold the word as it was typed.
  EXPECT_EQ(photo["why_matched"], Json({R"(keyword contains "bicycle" (related to "bike"))"}));
  EXPECT_EQ(photo["matched_terms"], Json({"bike"}));
  EXPECT_EQ(photo["relevance"], 9);
  // Nothing has been ranked in this catalog, so no photo can be Top quality; the quality=top case
  // in PhotoPageParameters is empty for the same reason.
  EXPECT_EQ(photo["top_quality"], false);
  EXPECT_EQ(photo["effective"]["focus"], "sharp");
  EXPECT_EQ(photo["processing_mode"], "standard");
  EXPECT_EQ(photo["marks"], Json({{"flag", "none"}, {"rating", 0}, {"label", "none"}}));
}

TEST_F(PhotoRoutes, PhotoPaths) {
  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  // The messages show the order of the checks. An id of the wrong form (upper case, 63 characters,
  // empty) is refused first, then an id the catalog lacks, then an unknown remainder of the path.
  // A trailing slash shows the last two: after the unknown id the photo is reported missing, after
  // the known id the endpoint is.
  const Case cases[] = {
      {"/api/photo/" + id_of('A'), 404, "Photo was not found."},
      {"/api/photo/" + id_of('a').substr(1), 404, "Photo was not found."},
      {"/api/photo/", 404, "Photo was not found."},
      {"/api/photo/" + id_of('0'), 404, "Photo was not found in this local library."},
      {"/api/photo/" + id_of('0') + "/", 404, "Photo was not found in this local library."},
      {"/api/photo/" + id_of('a') + "/", 404, "That local endpoint does not exist."},
      {"/api/photo/" + id_of('a') + "/original", 404, "That local endpoint does not exist."},
      {"/api/photo/" + id_of('a') + "/preview/x", 404, "That local endpoint does not exist."},
      {"/api/photo", 404, "That local endpoint does not exist."},
      {"/api/photos/", 404, "That local endpoint does not exist."},
      {"/api/plan/" + std::string(31, 'a'), 404, "That local endpoint does not exist."},
      {"/api/nothing", 404, "That local endpoint does not exist."},
  };
  for (const auto& c : cases) {
    const HttpResponse response = companion_->get(c.path);
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.error(), c.error) << c.path;
  }

  const HttpResponse detail = companion_->get("/api/photo/" + id_of('a'));
  ASSERT_EQ(detail.status, 200) << detail.body;
  const Json photo = detail.json();
  EXPECT_EQ(photo["format"], "jpeg");
  EXPECT_EQ(photo["result"]["description"], "A dog on the beach");
  // An unedited photo has a null initial result and an empty edits object. Photo a fits because no
  // test in the suite edits it.
  EXPECT_EQ(photo["initial_result"], nullptr);
  EXPECT_EQ(photo["edits"], Json::object());
  EXPECT_EQ(photo["source_sha256"], Json({{"b/Dog.jpg", std::string(64, '1')}}));
  EXPECT_EQ(photo["source_paths"], Json({"b/Dog.jpg"}));
  EXPECT_EQ(photo["root"], "/photos/" + LIBRARY);
  std::vector<std::string> detail_keys;
  const OrderedJson ordered = OrderedJson::parse(detail.body);
  for (const auto& [key, value] : ordered.items()) detail_keys.push_back(key);
  // Skips the first 15 members, as many as a listed photo has up to and including "marks". The
  // three search members that end a listed photo do not appear here; the detail members take their
  // place. A new shared member would move this offset.
  EXPECT_EQ(std::vector<std::string>(detail_keys.begin() + 15, detail_keys.end()),
            (std::vector<std::string>{"result", "initial_result", "edits", "source_sha256",
                                      "source_paths", "root", "camera"}));
  // Camera facts that were not planted are present as null, so the object has the same members for
  // every photo checked here.
  EXPECT_EQ(photo["camera"], Json({{"captured", "2024-06-15T19:04:11"},
                                   {"make", "NIKON CORPORATION"},
                                   {"model", nullptr},
                                   {"lens", nullptr},
                                   {"exposure", nullptr},
                                   {"aperture", 2.8},
                                   {"iso", nullptr},
                                   {"focal_length", nullptr}}));
  // Photo b has no camera row at all, and its camera is still an object to read from.
  EXPECT_EQ(companion_->get("/api/photo/" + id_of('b')).json()["camera"]["captured"], nullptr);

  // An inactive photo is still found by its id.
  EXPECT_EQ(companion_->get("/api/photo/" + id_of('e')).status, 200);
  // An unknown path gets the same message for a POST as for the GETs above.
  EXPECT_EQ(companion_->post("/api/nothing", Json::object()).error(),
            "That local endpoint does not exist.");
}

TEST_F(PhotoRoutes, Edits) {
  struct Case {
    Json body;
    int status;
    std::string error;
  };
  // Photo d has no review to correct. Photo c is reviewed, so its refusals come from the values:
  // an unknown focus label, and keywords given as a string where a list is needed. An empty body
  // counts as an unknown photo, because it names no id.
  const Case cases[] = {
      {{{"id", id_of('d')}, {"focus", "sharp"}},
       400,
       "Review this photo before editing its suggestion."},
      {{{"id", id_of('0')}, {"focus", "sharp"}}, 404, "Photo was not found in this local library."},
      {{{"id", id_of('c')}, {"focus", "blurry"}}, 400, "Choose a focus label."},
      {{{"id", id_of('c')}, {"focus", "sharp"}, {"keywords", "one"}},
       400,
       "Use up to 100 keywords, each under 100 characters."},
      {Json::object(), 404, "Photo was not found in this local library."},
  };
  for (const auto& c : cases) {
    const HttpResponse response = companion_->post("/api/edit", c.body);
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(response.error(), c.error) << c.body;
  }

  // Listed once before the correction, so that the rows the listing keeps are those of before.
  const Json before = companion_->get("/api/photos?focus=missed_focus&text=room").json();
  EXPECT_EQ(before["total"], 0);
  // A listing carries the catalog revision it was made from, and with nothing changing in between
  // it equals the one in the state. The comparison at the end of the test builds on this.
  EXPECT_EQ(before["revision"], companion_->get("/api/state").json()["revision"]);

  // The values are untidy on purpose: the description has outer spaces, " window" repeats "window"
  // once trimmed, and "light  room" has a double space inside. Three keywords go in and two come
  // out.
  const HttpResponse saved =
      companion_->post("/api/edit", {{"id", id_of('c')},
                                     {"focus", "missed_focus"},
                                     {"description", "  Eyes soft  "},
                                     {"keywords", {"window", " window", "light  room"}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const Json photo = saved.json();
  EXPECT_EQ(photo["edited"], true);
  EXPECT_EQ(photo["top_quality"], false);
  EXPECT_EQ(photo["effective"]["focus"], "missed_focus");
  EXPECT_EQ(photo["effective"]["description"], "Eyes soft");
  EXPECT_EQ(photo["effective"]["keywords"], Json({"window", "light room"}));
  // The correction is laid over the review and does not replace it: "result" keeps the reviewed
  // focus, "edits" holds the change and "effective" shows the two combined.
  EXPECT_EQ(photo["result"]["focus"], "slightly_soft");
  EXPECT_EQ(photo["edits"]["focus"], "missed_focus");

  // The listing and its search see the correction at once, at the catalog's new revision.
  const HttpResponse found = companion_->get("/api/photos?focus=missed_focus&text=room");
  // The same query found nothing before the edit. It now needs both the new focus and the new
  // keyword "light room", so a listing still using the old rows would come back empty.
  EXPECT_EQ(listed(found), std::vector<std::string>{"C/portrait.jpg"});
  const Json revision = companion_->get("/api/state").json()["revision"];
  // The edit must raise the revision, otherwise a reader comparing revisions could not tell that
  // its rows are old.
  EXPECT_GT(revision.get<int64_t>(), before["revision"].get<int64_t>());
  EXPECT_EQ(found.json()["revision"], revision);
}

TEST_F(PhotoRoutes, MarksAndTheirFilters) {
  auto mark = [&](Json body) { return companion_->post("/api/marks", body); };
  // Holds only while no earlier test has marked a photo as a pick.
  EXPECT_EQ(listed(companion_->get("/api/photos?flag=pick")), std::vector<std::string>{});
  const HttpResponse picked = mark({{"ids", {id_of('a'), id_of('b')}}, {"flag", "pick"}});
  ASSERT_EQ(picked.status, 200) << picked.body;
  EXPECT_EQ(picked.json(), Json({{"updated", 2}}));
  // Sends no flag for photo b. The pick set by the call before must survive, which the check of
  // all three marks below confirms: a call changes only the marks it names.
  ASSERT_EQ(mark({{"ids", {id_of('b')}}, {"rating", 4}, {"label", "green"}}).status, 200);
  ASSERT_EQ(mark({{"ids", {id_of('d')}}, {"flag", "reject"}, {"rating", 1}}).status, 200);

  EXPECT_EQ(companion_->get("/api/photo/" + id_of('b')).json()["marks"],
            Json({{"flag", "pick"}, {"rating", 4}, {"label", "green"}}));
  struct Case {
    std::string query;
    std::vector<std::string> paths;
  };
  // The rating filter is a minimum: rating=1 finds photo d with 1 and photo b with 4. With a and b
  // picked and d rejected, photo c is the only active one left without a flag. Filters and text
  // combine, so the last case must satisfy all three.
  const Case cases[] = {
      {"?flag=pick", {"a/ride.jpg", "b/Dog.jpg"}},
      {"?flag=reject", {"d/new.jpg"}},
      {"?flag=none", {"C/portrait.jpg"}},
      {"?rating=1", {"a/ride.jpg", "d/new.jpg"}},
      {"?flag=pick&rating=4&text=bike", {"a/ride.jpg"}},
  };
  for (const auto& c : cases) {
    const HttpResponse response = companion_->get("/api/photos" + c.query);
    ASSERT_EQ(response.status, 200) << c.query << " " << response.body;
    EXPECT_EQ(listed(response), c.paths) << c.query;
  }
  EXPECT_EQ(companion_->get("/api/photos?flag=keep").error(), "flag must be pick, reject or none.");
  EXPECT_EQ(companion_->get("/api/photos?rating=9").status, 400);
  // An id that is not in the catalog gives 404, while a label outside the known ones gives 400 for
  // a photo that exists.
  const HttpResponse unknown = mark({{"ids", {id_of('0')}}, {"flag", "pick"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(mark({{"ids", {id_of('a')}}, {"label", "teal"}}).status, 400);
}

// Uses a companion of its own, because the scan progress and the event list must start out empty.
TEST(LibraryRoutes, ScanProgressAndEvents) {
  TempFolder temp;
  const auto photos = temp / "Shoot";
  for (const char* name : {"one.jpg", "two.jpg", "sub/three.jpg"}) {
    // The files hold no picture and are identical to each other, yet the scan counts three photos:
    // it goes by the files and does not need to decode them. Their size makes the expected byte
    // total 3 x 3000 = 9000.
    testing_support::write_file(photos / name, std::string(3000, 'x'));
  }
  Companion companion;
  const HttpResponse idle = companion.get("/api/scan-progress");
  ASSERT_EQ(idle.status, 200) << idle.body;
  EXPECT_EQ(idle.json()["running"], false);
  EXPECT_EQ(companion.get("/api/events").json(), Json({{"events", Json::array()}}));

  struct Case {
    std::string path;
    std::string error;
  };
  // A path of spaces counts as empty. The workspace is refused together with the folders inside
  // it, and a file is refused even when it is a photo.
  const Case refused[] = {
      {"", "Choose a folder first."},
      {"   ", "Choose a folder first."},
      {companion.workspace().string(),
       "Choose a photo folder separate from the companion workspace."},
      {(companion.workspace() / "thumbnails").string(),
       "Choose a photo folder separate from the companion workspace."},
      {(photos / "one.jpg").string(), "That path is not a folder."},
  };
  for (const auto& c : refused) {
    const HttpResponse response = companion.post("/api/folder", {{"path", c.path}});
    EXPECT_EQ(response.status, 400) << c.path;
    EXPECT_EQ(response.error(), c.error) << c.path;
  }

  const HttpResponse first = companion.post("/api/folder", {{"path", photos.string()}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["name"], "Shoot");
  EXPECT_EQ(first.json()["photos"], 3);
  EXPECT_EQ(first.json()["new"], 3);
  // The folder request answers only when its scan is over, so the progress can be read at once
  // without polling and already shows the full counts.
  const Json progress = companion.get("/api/scan-progress").json();
  EXPECT_EQ(progress, Json({{"running", false},
                            {"photos", 3},
                            {"photos_hashed", 3},
                            {"bytes", 9000},
                            {"bytes_hashed", 9000}}));

  // The trailing slash must lead to the same library. A second library would show up here as
  // another id and three new photos.
  const HttpResponse again = companion.post("/api/folder", {{"path", photos.string() + "/"}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["new"], 0);
  EXPECT_EQ(again.json()["id"], first.json()["id"]);

  const Json events = companion.get("/api/events").json()["events"];
  // One event for each of the two scans; the refused folders above left none. The newest comes
  // first, which the falling ids confirm.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["kind"], "scan");
  EXPECT_EQ(events[0]["detail"]["total"], 3);
  EXPECT_GT(events[0]["id"], events[1]["id"]);

  const Json listed =
      companion.get("/api/photos?library=" + first.json()["id"].get<std::string>()).json();
  EXPECT_EQ(listed["total"], 3);
}

// After a scan the companion makes the thumbnails (and the first screen's previews) by itself,
// says how far it got in the state, and makes a changed photo's thumbnail again after a rescan.
TEST(PreparedImages, ScanFillsTheCacheAndARescanRemakesAChangedPhoto) {
  if (testing_support::fixtures().empty()) GTEST_SKIP() << "OMBRIEL_SHARED is not set";
  TempFolder temp;
  const auto photos = temp / "Shoot";
  const auto orientation = testing_support::fixtures() / "orientation";
  for (const std::string name : {"Landscape_1.jpg", "Landscape_6.jpg", "Portrait_3.jpg"}) {
    testing_support::write_file(photos / name, testing_support::read_file(orientation / name));
  }
  Companion companion;
  // Before any scan the total is 0 and nothing is running. The wait below has to tell this state
  // from a finished one.
  const Json idle = companion.get("/api/state").json()["preparation"];
  EXPECT_EQ(
      idle,
      Json({{"running", false}, {"paused", false}, {"done", 0}, {"failed", 0}, {"total", 0}}));

  const HttpResponse scan = companion.post("/api/folder", {{"path", photos.string()}});
  ASSERT_EQ(scan.status, 200) << scan.body;
  const std::string library = scan.json()["id"];
  // Three photos with a thumbnail and a preview each make 6 images. The total is compared as well,
  // because "running" is also false before the preparation has begun.
  auto finished = [&] {
    const Json state = companion.get("/api/state").json()["preparation"];
    return state["running"] == false && state["total"] == 6;
  };
  ASSERT_TRUE(testing_support::eventually(finished));
  // Failures are checked separately, since the wait above looks only at the total and would also
  // end if some images could not be made.
  EXPECT_EQ(companion.get("/api/state").json()["preparation"]["done"], 6);
  EXPECT_EQ(companion.get("/api/state").json()["preparation"]["failed"], 0);

  const Json listed = companion.get("/api/photos?library=" + library).json()["photos"];
  ASSERT_EQ(listed.size(), 3u);
  std::map<std::string, std::string> thumbnail_of;  // relative path -> cached thumbnail
  for (const Json& photo : listed) {
    const std::string id = photo["id"];
    const auto cached = companion.workspace() / "thumbnails" / (id + ".jpg");
    ASSERT_TRUE(std::filesystem::exists(cached)) << photo["relative_path"];
    EXPECT_TRUE(std::filesystem::exists(companion.workspace() / "previews" / (id + ".jpg")));
    // The bytes are kept by relative path, so that each photo can be compared with its own earlier
    // thumbnail after the rescan.
    thumbnail_of[photo["relative_path"]] = testing_support::read_file(cached);
    // The route serves what was prepared.
    EXPECT_EQ(companion.get("/api/photo/" + id + "/thumbnail").body,
              thumbnail_of.at(photo["relative_path"]));
  }

  // Landscape_1 now holds another picture; the rescan drops its images and they come back anew.
  testing_support::write_file(photos / "Landscape_1.jpg",
                              testing_support::read_file(orientation / "Portrait_1.jpg"));
  // The path stays the same and only the content differs, so the photo must be counted as changed.
  const HttpResponse rescan = companion.post("/api/folder", {{"path", photos.string()}});
  ASSERT_EQ(rescan.status, 200) << rescan.body;
  EXPECT_EQ(rescan.json()["changed"], 1);
  ASSERT_TRUE(testing_support::eventually(finished));
  // Listed again so that the ids used to find the cached files are those the catalog holds after
  // the rescan.
  const Json relisted = companion.get("/api/photos?library=" + library).json()["photos"];
  for (const Json& photo : relisted) {
    const std::string path = photo["relative_path"];
    const auto cached =
        companion.workspace() / "thumbnails" / (photo["id"].get<std::string>() + ".jpg");
    ASSERT_TRUE(std::filesystem::exists(cached)) << path;
    // One comparison checks both directions: the thumbnail of Landscape_1.jpg must differ from the
    // earlier one, and the other two must be the same byte for byte.
    EXPECT_EQ(testing_support::read_file(cached) != thumbnail_of.at(path),
              path == "Landscape_1.jpg")
        << path;
  }
}

}  // namespace
}  // namespace companion
