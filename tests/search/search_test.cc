/*
 * Checks metadata search over photo rows built in memory, from folding text to ranking, filtering,
 * paging and JSON output. The first tests pin the two text primitives, normalising and whole-word
 * phrase lookup. The later ones pass rows and a query to search_rows and compare ids, scores and
 * explanations. Two further routes, matching_rows without paging and search_rows over rows with
 * their search text already built, are held to the same order and refusals. Each test builds its
 * own rows, so none depends on another having run.
 */
#include "companion/search/search.h"

#include <gtest/gtest.h>

#include "companion/core/errors.h"

namespace companion {
namespace {

// Builds a row with just the fields these searches need. Focus, keywords and description go in
// effective, while subjects, reasons and blur type go in result. The null default for result means
// that most rows also exercise a search over a photo with no result at all.
PhotoRow row(std::string id, std::string path, Json effective = Json::object(),
             Json result = nullptr) {
  PhotoRow photo;
  photo.id = std::move(id);
  photo.relative_path = std::move(path);
  photo.effective = std::move(effective);
  photo.result = std::move(result);
  return photo;
}

// Each pair gives raw text and its normal form: lower case, accents dropped, and each run of
// punctuation turned into one space with none left at the ends. Folding can lengthen text, as
// "Straße" becomes "strasse", so positions in the input do not carry over to the output. Text with
// no word characters becomes empty.
TEST(SearchNormal, FoldsCaseAccentsWidthAndScripts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  !!! ", ""},
      {"Café Noir", "cafe noir"},
      {"CAFÉ", "cafe"},
      {"cafe\u0301", "cafe"},  // a combining accent joins, never separates
      {"Straße", "strasse"},
      {"missed_focus", "missed focus"},
      {"  Rim-Light!!  red/car ", "rim light red car"},
      {"ＡＢＣ１２３", "abc123"},  // full-width letters and digits
      {"ﬁne ²", "fine 2"},         // ligature and superscript
      {"Ⅻ", "xii"},                // a Roman numeral is compatibility text
      {"٣٤ ٥", "٣٤ ٥"},            // Arabic-Indic digits are word characters
      {"ΣΊΣΥΦΟΣ", "σισυφοσ"},
      {"Ёлка", "елка"},
      {"ｶﾒﾗ", "カメラ"},
      {"山田 太郎", "山田 太郎"},
      {"a\xff"
       "b",
       "a b"},  // a stray byte separates words
      {"iso:100", "iso 100"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(search_normal(input), expected) << input;
  }
}

// Both arguments are already in normal form here, so a word boundary is a space or an end of the
// text. An empty phrase is contained in nothing, unlike a plain substring search, where it would
// be found everywhere.
TEST(SearchNormal, PhraseContainmentIsWholeWords) {
  struct Case {
    const char* field;
    const char* phrase;
    bool contained;
  };
  const Case cases[] = {
      {"a red carton", "car", false},
      {"a red car", "car", true},
      {"very clear detail here", "clear detail", true},
      {"clear details", "clear detail", false},
      {"car", "car", true},
      {"anything", "", false},
      {"", "car", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_phrase(c.field, c.phrase), c.contained) << c.field << " / " << c.phrase;
  }
}

// One row per behaviour; each case names the rows that must match, in order, with scores and
// the first explanation.
TEST(SearchRows, RanksAndExplainsMatches) {
  // The rows vary in shape as well as content: subjects mixes objects with a bare string, keywords
  // is a list in some rows and one string in another, and the last row has only a path. Adding a
  // row can change the expected ids of existing queries, because every query runs against the
  // whole set.
  const std::vector<PhotoRow> rows = {
      row("01", "b/sharp.jpg", {{"focus", "sharp"}}),
      row("02", "a/soft.jpg", {{"focus", "slightly_soft"}}),
      row("03", "bike.jpg", {{"keywords", {"Bicycle"}}}),
      row("04", "ride.jpg", {{"keywords", {"Bicycle"}}, {"description", "my bike"}}),
      row("05", "carton.jpg", {{"description", "a red carton"}}),
      row("06", "rim.jpg", {{"keywords", {"Rim-Light"}}}),
      row("07", "cafe.jpg", {{"description", "cafe"}}),
      row("08", "cafe2.jpg", {{"description", "café"}}),
      row("09", "dog.jpg", {{"description", "dog"}}),
      row("10", "subject.jpg", Json::object(),
          {{"subjects", {{{"label", "Bride"}, {"reason", "veil"}}, "groom"}},
           {"quality", {{"reason", "great timing"}}},
           {"review_reason", "closer look"},
           {"blur_type", "motion"}}),
      row("11", "keywords-text.jpg", {{"keywords", "Sunset Glow"}}),
      row("12", "2024-06-15 Gala/GALA_0201.JPG"),
  };
  // The ids and scores are parallel lists, so they need equal lengths: the loop below indexes both
  // by the same position.
  struct Case {
    std::string query;
    std::vector<std::string> ids;
    std::vector<int64_t> scores;
    std::string first_why;
  };
  // A row earns the best single score for each search term, not the sum over its fields. For
  // "bike", row 04 has an exact caption (10) and a related keyword (9) and scores 10, while row 03
  // scores 9 though its path matches too. A related word costs 3 points: "sharp" gives 8 and
  // "crisp" 5. Different or repeated terms do add up, so "dog dog" gives 20, and every term must
  // match the same row, so "dog bike" finds nothing. In a path, whole words score 4 each and a
  // fragment such as "gala_02" scores 1.
  const Case cases[] = {
      {"sharp", {"01"}, {8}, R"(focus contains "sharp")"},
      {"crisp", {"01"}, {5}, R"(focus contains "sharp" (related to "crisp"))"},
      {"soft", {"02"}, {8}, R"(focus contains "soft")"},
      {"bike", {"04", "03"}, {10, 9}, R"(caption contains "bike")"},
      {"cyclist", {"03", "04"}, {9, 9}, R"(keyword contains "bicycle" (related to "cyclist"))"},
      {"car", {"05"}, {1}, R"(path contains "car")"},  // a caption needs the whole word
      {"\"rim light\"", {"06"}, {12}, R"(keyword contains "rim light")"},
      {"backlit", {"06"}, {9}, R"(keyword contains "rim light" (related to "backlit"))"},
      {"Café", {"07", "08"}, {10, 10}, R"(caption contains "cafe")"},
      {"CAFE", {"07", "08"}, {10, 10}, R"(caption contains "cafe")"},
      {"dog dog", {"09"}, {20}, R"(caption contains "dog")"},
      {"dog bike", {}, {}, ""},
      {"wedding", {"10"}, {6}, R"(subject contains "bride" (related to "wedding"))"},
      {"veil", {"10"}, {9}, R"(subject contains "veil")"},
      {"timing", {"10"}, {7}, R"(quality reason contains "timing")"},
      {"closer", {"10"}, {6}, R"(review reason contains "closer")"},
      {"sport", {"10"}, {2}, R"(blur type contains "motion" (related to "sport"))"},
      {"keywords text", {"11"}, {8}, R"(path contains "keywords")"},
      {"glow", {"11"}, {12}, R"(keyword contains "glow")"},
      {"\"focus:sharp\"", {}, {}, ""},
      {"iso:100", {}, {}, ""},
      {"GALA_02", {"12"}, {1}, R"(path contains "gala_02")"},
      {"ala_0201.j", {"12"}, {1}, R"(path contains "ala_0201.j")"},
      {"2024-06-15", {"12"}, {4}, R"(path contains "2024 06 15")"},
      {"gala_02 sharp", {}, {}, ""},
      {"GALA_03", {}, {}, ""},
  };
  for (const auto& c : cases) {
    const SearchPage page = search_rows(rows, {.text = c.query});
    // This must stop the test on a mismatch, because the loop indexes the matches by the expected
    // count and would read past the end of a shorter page.
    ASSERT_EQ(page.total, static_cast<int64_t>(c.ids.size())) << c.query;
    for (size_t i = 0; i < c.ids.size(); ++i) {
      EXPECT_EQ(page.matches[i].row->id, c.ids[i]) << c.query;
      EXPECT_EQ(page.matches[i].score, c.scores[i]) << c.query;
    }
    if (!c.ids.empty()) {
      EXPECT_EQ(page.matches[0].why_matched.at(0), c.first_why) << c.query;
    }
  }
}

// Fixes the field names and values of the JSON form, for the page and for a single match.
TEST(SearchRows, MatchRecordAndResponseShape) {
  const std::vector<PhotoRow> rows = {row("aa", "x/Dog.jpg", {{"focus", "sharp"}})};
  const Json page = to_json(search_rows(rows, {.text = "dog dog focus:sharp"}, 0, 10));
  EXPECT_EQ(page["kind"], "contextual_metadata");
  EXPECT_EQ(page["query"], "dog dog focus:sharp");
  // Both filters are reported even when only one is set; the unused one is an empty string.
  EXPECT_EQ(page["filters"], Json({{"focus", "sharp"}, {"quality", ""}}));
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(page["limit"], 10);
  const Json& match = page["matches"][0];
  EXPECT_EQ(match["photo_id"], "aa");
  // The path holds the whole word "dog", worth 4, and the term was typed twice. The focus filter
  // adds 2.
  EXPECT_EQ(match["score"], 4 + 4 + 2);
  // Repeated terms are kept, and the focus filter is not listed as a term, though it does get an
  // explanation after theirs.
  EXPECT_EQ(match["matched_terms"], Json({"dog", "dog"}));
  EXPECT_EQ(match["why_matched"],
            Json({R"(path contains "dog")", R"(path contains "dog")", "focus filter: sharp"}));
  EXPECT_EQ(match["relative_path"], "x/Dog.jpg");
}

// Filters may come from the query text or from the arguments, and each active one adds 2 to the
// score. When the query names focus twice, the last one wins. The same filter given in both places
// counts once, so "focus:sharp" with the argument "sharp" scores 2, while quality and focus
// together score 4.
TEST(SearchRows, FiltersFromQueryAndArguments) {
  const std::vector<PhotoRow> rows = {
      row("01", "a.jpg", {{"focus", "sharp"}}),
      row("02", "b.jpg", {{"focus", "uncertain"}}),
      row("03", "c.jpg", {{"focus", "missed_focus"}}),
  };
  struct Case {
    std::string text, focus, quality;
    // The caller supplies the ids that count as top quality; with none supplied, the quality
    // filter matches no rows.
    PhotoIds top;
    std::vector<std::string> ids;
    int64_t score;
  };
  const Case cases[] = {
      {"focus:sharp focus:uncertain", "", "", {}, {"02"}, 2},
      {"Focus:Missed-Focus", "", "", {}, {"03"}, 2},
      {"", "missed focus", "", {}, {"03"}, 2},
      {"focus:sharp", "sharp", "", {}, {"01"}, 2},
      {"", "", "top", {}, {}, 0},
      {"quality:top", "", "", {"01", "03"}, {"01", "03"}, 2},
      {"quality:top focus:sharp", "", "TOP", {"01", "03"}, {"01"}, 4},
  };
  for (const auto& c : cases) {
    const SearchPage page = search_rows(rows, {c.text, c.focus, c.quality, c.top});
    ASSERT_EQ(page.total, static_cast<int64_t>(c.ids.size())) << c.text << "|" << c.focus;
    for (size_t i = 0; i < c.ids.size(); ++i) {
      EXPECT_EQ(page.matches[i].row->id, c.ids[i]);
      EXPECT_EQ(page.matches[i].score, c.score);
      EXPECT_TRUE(page.matches[i].matched_terms.empty());
    }
  }
}

// Several cases break more than one rule at once, and the message shows which check ran first:
// offset, limit, filters in the query from left to right, the focus and quality arguments, and
// last a conflict between query and argument. Reordering the checks changes which message a caller
// sees.
TEST(SearchRows, RefusesBadArgumentsInOrder) {
  const std::vector<PhotoRow> rows = {row("01", "a.jpg")};
  struct Case {
    std::string text, focus, quality;
    int64_t offset, limit;
    std::string message;
  };
  const std::string focus_message =
      "focus filter must be sharp, slightly_soft, missed_focus, or uncertain";
  const Case cases[] = {
      {"focus:", "", "", -1, 0, "offset must be a non-negative integer"},
      {"focus:", "", "", 0, 0, "limit must be between 1 and 500"},
      {"", "", "", 0, 501, "limit must be between 1 and 500"},
      {"focus:", "", "", 0, 1, focus_message},
      {"focus:blurry quality:best", "", "", 0, 1, focus_message},
      {"quality:best focus:blurry", "", "", 0, 1, "quality filter must be top"},
      {"", "crisp", "", 0, 1, focus_message},
      {"", "", "best", 0, 1, "quality filter must be top"},
      {"focus:sharp", "uncertain", "bad", 0, 1, "quality filter must be top"},
      {"focus:sharp", "uncertain", "", 0, 1, "query and focus argument specify different filters"},
  };
  for (const auto& c : cases) {
    try {
      search_rows(rows, {c.text, c.focus, c.quality}, c.offset, c.limit);
      // Without this, a search that wrongly accepts its arguments would throw nothing and the case
      // would pass.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ValidationError& error) {
      EXPECT_EQ(error.what(), c.message) << c.text;
    }
  }
  // The upper limit is inclusive, and a query with no text or filters is valid.
  EXPECT_NO_THROW(search_rows(rows, {}, 0, 500));
  // The bulk form checks no paging but the same filters.
  EXPECT_THROW(matching_rows(rows, {.text = "focus:soft"}), ValidationError);
}

TEST(SearchRows, PagesAgreeWithMatchingRowsAndOrderTies) {
  std::vector<PhotoRow> rows;
  // Equal scores order by case-folded path, then id; the exact hits come first.
  rows.push_back(row("ff", "B/x.jpg", {{"keywords", {"dog"}}}));
  rows.push_back(row("ee", "a/x.jpg", {{"keywords", {"dog"}}}));
  // This path and the next one fold to the same text, so only the id can order them, which puts
  // "cc" before "dd".
  rows.push_back(row("dd", "STRASSE.jpg", {{"keywords", {"dog"}}}));
  rows.push_back(row("cc", "straße.jpg", {{"keywords", {"dog"}}}));
  // Matches "dog" only as a related word, so it ranks after the exact hits whatever its path.
  rows.push_back(row("bb", "z.jpg", {{"keywords", {"puppy"}}}));
  rows.push_back(row("aa", "c.jpg", {{"keywords", {"cat"}}}));
  const std::vector<std::string> expected = {"ee", "ff", "cc", "dd", "bb"};

  std::vector<std::string> paged;
  // Offsets 0, 2, 4 and 6 give pages of 2, 2, 1 and 0 rows. The total stays 5 on each, even past
  // the end.
  for (int64_t offset = 0; offset < 7; offset += 2) {
    const SearchPage page = search_rows(rows, {.text = "dog"}, offset, 2);
    EXPECT_EQ(page.total, 5);
    for (const auto& match : page.matches) paged.push_back(match.row->id);
  }
  EXPECT_EQ(paged, expected);

  std::vector<std::string> bulk;
  for (const auto& photo : matching_rows(rows, {.text = "dog"})) bulk.push_back(photo.id);
  EXPECT_EQ(bulk, expected);

  EXPECT_TRUE(search_rows(rows, {.text = "dog"}, 5, 10).matches.empty());

  // A blank query lists every row by path with score 0 and no explanation.
  const SearchPage all = search_rows(rows, {.text = "   "});
  ASSERT_EQ(all.total, 6);
  EXPECT_EQ(all.matches[0].row->id, "ee");
  EXPECT_EQ(all.matches[0].score, 0);
  EXPECT_TRUE(all.matches[0].why_matched.empty());
}

// Runs the same queries over plain rows and over rows paired with their prepared search text. The
// two must agree, so a change to what is searched has to reach both routes.
TEST(SearchRows, RowsWithTheirSearchTextRankExactlyAsRowsAlone) {
  std::vector<PhotoRow> rows;
  rows.push_back(row("a1", "2024/Gala_0201.JPG", {{"focus", "sharp"}, {"keywords", {"Bicycle"}}},
                     {{"reason", "crisp eyes"}, {"subjects", {{{"label", "rider"}}}}}));
  rows.push_back(row("b2", "2024/gala_0202.jpg",
                     {{"focus", "slightly_soft"}, {"description", "Night ride, café"}},
                     {{"blur_type", "motion"}, {"quality", {{"reason", "dark but clean"}}}}));
  rows.push_back(row("c3", "Straße/dog.jpg", {{"focus", "missed_focus"}, {"keywords", "puppy"}},
                     {{"review_reason", "backlit"}}));
  rows.push_back(row("d4", "x.jpg"));
  // Only this row has a capture time, so the queries ordered by capture also cover rows without
  // one.
  rows[0].camera.captured = "2024-06-15T19:04:11";
  std::vector<SearchableRow> prepared;
  for (const PhotoRow& photo : rows) prepared.push_back({photo, search_text(photo)});
  std::vector<const SearchableRow*> pointers;
  // The addresses are taken only once the vector is full, since growing it could move the entries
  // and leave the pointers dangling.
  for (const SearchableRow& entry : prepared) pointers.push_back(&entry);

  const SearchQuery queries[] = {
      {.text = ""},
      {.text = "bike night"},
      {.text = "crisp"},
      {.text = "gala_02"},
      {.text = "cafe \"rim light\" dog"},
      {.text = "dark", .focus = "slightly_soft"},
      {.text = "focus:missed_focus puppy"},
      {.text = "", .quality = "top", .top_quality_ids = {"c3", "a1"}},
      {.text = "strasse", .by_capture = true},
      {.text = "", .by_capture = true},
  };
  // Matches refer to their rows by pointer, so pages are compared through JSON, by content rather
  // than by address.
  auto summary = [](const SearchPage& page) {
    Json matches = Json::array();
    for (const SearchMatch& match : page.matches) matches.push_back(to_json(match));
    return Json{{"total", page.total}, {"focus", page.focus}, {"matches", matches}};
  };
  for (const SearchQuery& query : queries) {
    // The second window starts at 1 and holds two rows, so the order has to agree across a page
    // boundary as well as in the full list.
    for (const auto& [offset, limit] : {std::pair{0, 100}, std::pair{1, 2}}) {
      EXPECT_EQ(summary(search_rows(pointers, query, offset, limit)),
                summary(search_rows(rows, query, offset, limit)))
          << query.text << " from " << offset;
    }
  }
  EXPECT_THROW(search_rows(pointers, {.text = "focus:blurry"}), ValidationError);
  EXPECT_THROW(search_rows(pointers, {}, 0, 501), ValidationError);
}

// Quoted words must stand next to each other in order, while unquoted ones may be anywhere in the
// row: both rows hold "hello" and "there", but only the first holds them side by side. A backslash
// before a quote keeps it inside the phrase instead of closing it. An empty phrase leaves a blank
// query, which lists every row.
TEST(SearchRows, QuotedPhrasesAndEscapes) {
  const std::vector<PhotoRow> rows = {
      row("01", "a.jpg", {{"description", "she said \"hello there\" twice"}}),
      row("02", "b.jpg", {{"description", "hello world there"}}),
  };
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"\"hello there\"", {"01"}},   {"hello there", {"01", "02"}},
      {R"("said \"hello")", {"01"}}, {"\"hello there", {"01", "02"}},  // unclosed: ordinary words
      {"\"\"", {"01", "02"}},  // an empty phrase adds no concept
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& photo : matching_rows(rows, {.text = c.query})) ids.push_back(photo.id);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
}

}  // namespace
}  // namespace companion
