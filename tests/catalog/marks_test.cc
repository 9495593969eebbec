/*
 * Exercises the flag, rating and label a person puts on photos: changing them for a selection,
 * refusing bad requests, and filtering by them. Changes go through set_marks into the catalog and
 * are read back from the photo rows, while the filter cases work on marks held in memory. A
 * refused request is expected to leave the stored marks as they were.
 */
#include "companion/catalog/marks.h"

#include <gtest/gtest.h>

#include <string>

#include "companion/catalog/store.h"
#include "companion/core/errors.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/refusal.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

using testing_support::plant_library;
using testing_support::plant_photo;
using testing_support::refusal;
using testing_support::TempFolder;

const std::string LIBRARY = "0123456789abcdef01234567";
const std::string ONE(64, '1');
const std::string TWO(64, '2');

class Marks : public ::testing::Test {
 protected:
  Marks() : store_(workspace_.path()) {
    plant_library(store_, LIBRARY);
    plant_photo(store_, ONE, LIBRARY);
    plant_photo(store_, TWO, LIBRARY);
  }
  Json marks_of(const std::string& id) { return to_json(store_.photo(id).marks); }

  // The folder is declared before the store, so it exists when the store opens and is removed only
  // after the store is destroyed.
  TempFolder workspace_;
  Store store_;
};

TEST_F(Marks, SetMarksKeepsWhatItDoesNotName) {
  EXPECT_EQ(marks_of(ONE), Json({{"flag", "none"}, {"rating", 0}, {"label", "none"}}));
  // ONE is named twice but counts once, so the result is 2: photos changed, not ids received.
  EXPECT_EQ(set_marks(store_, {{"ids", {ONE, TWO, ONE}}, {"rating", 4}}), 2);
  EXPECT_EQ(set_marks(store_, {{"ids", {ONE}}, {"flag", "pick"}, {"label", "purple"}}), 1);
  EXPECT_EQ(set_marks(store_, {{"ids", {TWO}}, {"flag", "reject"}}), 1);
  EXPECT_EQ(marks_of(ONE), Json({{"flag", "pick"}, {"rating", 4}, {"label", "purple"}}));
  EXPECT_EQ(marks_of(TWO), Json({{"flag", "reject"}, {"rating", 4}, {"label", "none"}}));
  // "none" and 0 are real values that reset a mark, unlike leaving the field out, which is why the
  // purple label survives.
  EXPECT_EQ(set_marks(store_, {{"ids", {ONE}}, {"flag", "none"}, {"rating", 0}}), 1);
  EXPECT_EQ(marks_of(ONE), Json({{"flag", "none"}, {"rating", 0}, {"label", "purple"}}));

  // The listing carries the marks too, and they outlive the process.
  Store reopened(workspace_.path());
  // Index 1 is TWO, the only photo that was given "reject".
  EXPECT_EQ(to_json(reopened.photos(LIBRARY)[1].marks)["flag"], "reject");
}

TEST_F(Marks, RefusalsWriteNothing) {
  struct Case {
    Json request;
    std::string message;
  };
  // The last case pairs a valid flag with a bad label, so one bad field refuses the whole request.
  // A null flag is refused too, not treated as absent.
  const Case cases[] = {
      {{{"flag", "pick"}}, "Select at least one photo."},
      {{{"ids", Json::array()}, {"flag", "pick"}}, "Select at least one photo."},
      {{{"ids", {1}}, {"flag", "pick"}}, "Select at least one photo."},
      {{{"ids", {ONE}}}, "Choose a flag, a rating or a label."},
      {{{"ids", {ONE}}, {"flag", "Pick"}}, "flag must be pick, reject or none."},
      {{{"ids", {ONE}}, {"flag", nullptr}}, "flag must be pick, reject or none."},
      {{{"ids", {ONE}}, {"rating", 6}}, "rating must be a whole number from 0 to 5."},
      {{{"ids", {ONE}}, {"rating", -1}}, "rating must be a whole number from 0 to 5."},
      {{{"ids", {ONE}}, {"rating", 2.5}}, "rating must be a whole number from 0 to 5."},
      {{{"ids", {ONE}}, {"rating", "3"}}, "rating must be a whole number from 0 to 5."},
      {{{"ids", {ONE}}, {"label", "orange"}},
       "label must be red, yellow, green, blue, purple or none."},
      {{{"ids", {ONE}}, {"flag", "pick"}, {"label", "pink"}},
       "label must be red, yellow, green, blue, purple or none."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { set_marks(store_, c.request); }), c.message) << c.request;
  }
  // An unknown id among known ones rolls back the whole use.
  EXPECT_EQ(refusal<NotFoundError>([&] {
              set_marks(store_, {{"ids", {ONE, std::string(64, '9')}}, {"rating", 5}});
            }),
            "Photo was not found in this local library.");
  // ONE comes first in the request and is valid, so a 5 here would mean it was written before the
  // unknown id was found.
  EXPECT_EQ(marks_of(ONE)["rating"], 0);
}

TEST(MarksFilter, ReadsAndApplies) {
  const PhotoMarks picked{"pick", 3, "red"};
  const PhotoMarks unmarked;
  struct Case {
    std::string flag, rating;
    bool picked, unmarked;
  };
  // An empty string sets no condition, while "none" matches only a photo without a flag. The
  // rating is a minimum: 3 admits the photo rated 3 and 4 does not. Both conditions must hold, so
  // "reject" with 0 admits neither photo, and " 0 " shows that surrounding spaces are ignored.
  const Case cases[] = {
      {"", "", true, true},    {"pick", "", true, false}, {"none", "", false, true},
      {"", "3", true, false},  {"", "4", false, false},   {"reject", "0", false, false},
      {"", " 0 ", true, true},
  };
  for (const auto& c : cases) {
    const MarksFilter filter = marks_filter(c.flag, c.rating);
    EXPECT_EQ(passes(filter, picked), c.picked) << c.flag << "/" << c.rating;
    EXPECT_EQ(passes(filter, unmarked), c.unmarked) << c.flag << "/" << c.rating;
  }
  EXPECT_EQ(refusal([] { marks_filter("picked", ""); }), "flag must be pick, reject or none.");
  EXPECT_EQ(refusal([] { marks_filter("", "five"); }),
            "rating must be a whole number from 0 to 5.");
  // A number out of range gets the same message as text that is no number.
  EXPECT_EQ(refusal([] { marks_filter("", "9"); }), "rating must be a whole number from 0 to 5.");
}

}  // namespace
}  // namespace companion
