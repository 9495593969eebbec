/*
 * Checks which photos select() returns for a request, in what order, and with which message it
 * refuses one. gtest builds the fixture anew for each test, so both start from the same four
 * planted photos in a store of their own. Each test then walks a table of request values: one
 * compares the ids of the returned rows, the other the text of the ValidationError thrown.
 */
#include "companion/search/selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion/catalog/marks.h"
#include "companion/core/errors.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

using testing_support::plant_library;
using testing_support::plant_photo;
using testing_support::TempFolder;

// Two libraries: "one" with a reviewed dog, a reviewed bicycle and an unreviewed dog file,
// "two" with a reviewed dog.
class Selection : public testing::Test {
 protected:
  Selection() : store(temp.path()) {
    plant_library(store, "one");
    plant_library(store, "two");
    auto reviewed = [](const char* focus, const char* keyword) {
      return Json{{"focus", focus}, {"keywords", {keyword}}};
    };
    plant_photo(
        store, "a", "one",
        {{"relative_path", "a.jpg"}, {"status", "complete"}, {"result", reviewed("sharp", "dog")}});
    plant_photo(store, "b", "one",
                {{"relative_path", "b.jpg"},
                 {"status", "complete"},
                 {"result", reviewed("uncertain", "Bicycle")}});
    // With no status or keywords given, "dog" can match this row only through its file name. It is
    // planted before "d" yet expected after it, so the listing order cannot be mere insertion
    // order.
    plant_photo(store, "c", "one", {{"relative_path", "dog.jpg"}});
    plant_photo(
        store, "d", "two",
        {{"relative_path", "d.jpg"}, {"status", "complete"}, {"result", reviewed("sharp", "dog")}});
  }

  // Keeps the rows in the order select() gave them, so comparing with a vector checks order as
  // well as membership.
  std::vector<std::string> selected(const Json& value, bool complete = false) {
    std::vector<std::string> ids;
    for (const auto& row : select(store, value, complete)) ids.push_back(row.id);
    return ids;
  }

  // Declared before the store because members are built in order and destroyed in reverse: the
  // folder exists before the store opens in it and outlasts it.
  TempFolder temp;
  Store store;
};

TEST_F(Selection, ByFilterInListingOrder) {
  struct Case {
    Json value;
    bool complete;
    std::vector<std::string> ids;
  };
  set_marks(store, {{"ids", {"a", "c"}}, {"flag", "pick"}});
  // Sets only the rating; "c" must keep the flag from the call above, since the "pick" case still
  // expects it.
  set_marks(store, {{"ids", {"c"}}, {"rating", 4}});
  // A null "ids" gives way to the filter, and a null, empty string or empty array filter selects
  // everything. Explicit ids keep the request's order without repeats: d, a, d gives d, a.
  const Case cases[] = {
      {Json::object(), false, {"a", "b", "d", "c"}},
      {{{"filter", {{"flag", "pick"}}}}, false, {"a", "c"}},
      {{{"filter", {{"flag", "none"}, {"text", "dog"}}}}, false, {"d"}},
      {{{"filter", {{"rating", 4}}}}, false, {"c"}},
      {{{"filter", nullptr}}, false, {"a", "b", "d", "c"}},
      {{{"filter", ""}}, false, {"a", "b", "d", "c"}},
      {{{"filter", Json::array()}}, false, {"a", "b", "d", "c"}},
      {{{"ids", nullptr}, {"filter", {{"library", "one"}}}}, false, {"a", "b", "c"}},
      {{{"filter", {{"text", "dog"}}}}, false, {"a", "d", "c"}},
      {{{"filter", {{"text", "dog"}}}}, true, {"a", "d"}},
      {{{"filter", {{"text", "bike"}, {"library", "one"}}}}, false, {"b"}},
      {{{"filter", {{"focus", "sharp"}, {"status", "complete"}}}}, false, {"a", "d"}},
      {{{"filter", {{"text", "dog" + std::string(600, ' ') + "cat"}}}}, false, {"a", "d", "c"}},
      {{{"ids", {"d", "a", "d"}}}, false, {"d", "a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(selected(c.value, c.complete), c.ids) << c.value;
}

TEST_F(Selection, Refusals) {
  struct Case {
    Json value;
    bool complete;
    std::string message;
  };
  // An empty array passes as a filter in the test above, but a filled one is refused here.
  const Case cases[] = {
      {{{"filter", "dog"}}, false, "Invalid photo selection."},
      {{{"filter", {"dog"}}}, false, "Invalid photo selection."},
      {{{"filter", true}}, false, "Invalid photo selection."},
      {{{"filter", {{"text", "cat"}}}}, false, "There are no matching photos for this action."},
      {{{"filter", {{"status", "ready"}}}}, true, "There are no matching photos for this action."},
      {{{"filter", {{"quality", "top"}}}}, false, "There are no matching photos for this action."},
      {{{"filter", {{"flag", "keep"}}}}, false, "flag must be pick, reject or none."},
      {{{"filter", {{"focus", "blurry"}}}},
       false,
       "focus filter must be sharp, slightly_soft, missed_focus, or uncertain"},
      {{{"ids", Json::array()}}, false, "Select at least one photo."},
      {{{"ids", {"c"}}}, true, "There are no matching photos for this action."},
  };
  for (const auto& c : cases) {
    // A select() that returns is itself a failure; an exception of another type is not caught here
    // and ends the test.
    try {
      select(store, c.value, c.complete);
      ADD_FAILURE() << "selected: " << c.value;
    } catch (const ValidationError& error) {
      EXPECT_EQ(error.what(), c.message) << c.value;
    }
  }
}

}  // namespace
}  // namespace companion
