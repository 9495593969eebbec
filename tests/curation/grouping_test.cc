// Scene and burst grouping over photo rows as the catalog hands them out: which frames share a
// burst, which bursts share a scene, and that the groups do not depend on the input order.
#include "companion/curation/grouping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace companion {
namespace {

// Nanoseconds in a second, the unit of mtime_ns.
constexpr int64_t SECOND = 1'000'000'000;

// A row at `path` whose one source was modified `seconds` after a fixed moment (untimed when
// nullopt).
PhotoRow row_at(const std::string& path, std::optional<double> seconds) {
  PhotoRow row;
  // The id is the path itself, so expected groups can be written as readable paths.
  row.id = path;
  row.relative_path = path;
  Json stat_meta = Json::array();
  if (seconds) {
    // Only the small offset passes through a double; the large base stays in integers, so no
    // precision is lost. For 2.5 seconds this adds exactly 2,500,000,000 ns.
    stat_meta.push_back({{"path", path},
                         {"size", 1},
                         {"mtime_ns", 1'700'000'000 * SECOND + int64_t(*seconds * SECOND)}});
  }
  row.photo = {{"stat_meta", stat_meta}};
  return row;
}

// Each scene as its bursts' member ids.
std::vector<std::vector<std::vector<std::string>>> shape(const std::vector<Scene>& scenes) {
  // Scenes, bursts and members keep the order in which they were returned, so comparing shapes
  // checks the sorting as well as the grouping.
  std::vector<std::vector<std::vector<std::string>>> result;
  for (const Scene& scene : scenes) {
    result.emplace_back();
    for (const BurstSummary& burst : scene.bursts) result.back().push_back(burst.photo_ids);
  }
  return result;
}

using Shape = std::vector<std::vector<std::vector<std::string>>>;

TEST(Grouping, NoRowsGiveNoScenesAndOneRowOneSingleBurst) {
  EXPECT_TRUE(group_rows({}).empty());
  std::vector<Scene> scenes = group_rows({row_at("a/x.jpg", 0.0)});
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_EQ(scenes[0].bursts.at(0).kind, "single");
  EXPECT_EQ(scenes[0].parent, "a");
  // A file's modification time only stands in for the moment of capture, so the scene names its
  // basis and does not claim a verified time.
  EXPECT_EQ(scenes[0].timestamp_basis, "source_file_mtime_proxy");
  EXPECT_FALSE(scenes[0].capture_time_verified);
  EXPECT_EQ(scenes[0].id.substr(0, 6), "scene-");
  // The prefix takes six characters, which leaves sixteen for the part that tells scenes apart.
  EXPECT_EQ(scenes[0].id.size(), 6u + 16u);
}

TEST(Grouping, TimedBurstsAndScenes) {
  struct Case {
    const char* name;
    std::vector<PhotoRow> rows;
    Signatures signatures;
    Shape expected;
  };
  std::vector<PhotoRow> every_two_and_a_half;
  std::vector<std::string> first_burst;
  // Nine frames at 0, 2.5 and so on up to 20 seconds. Every gap is the same, yet the last frame
  // opens a new burst: the first eight span 17.5 seconds, and the ninth would stretch that to 20.
  for (int i = 0; i <= 8; ++i) {
    std::string path = "d/f" + std::to_string(i) + ".jpg";
    every_two_and_a_half.push_back(row_at(path, i * 2.5));
    if (i < 8) first_burst.push_back(path);
  }
  // In the pairs 40 seconds apart, time alone is not enough and the look decides: 0xfff differs
  // from 0 in 12 bits and joins, 0x7ffff differs in 19 and does not. At 100 seconds even identical
  // signatures do not help.
  std::vector<Case> cases = {
      {"the span from the first frame opens a second burst; time alone joins the scenes",
       every_two_and_a_half,
       {},
       {{first_burst, {"d/f8.jpg"}}}},
      {"40 seconds apart without signatures: two scenes",
       {row_at("d/a.jpg", 0), row_at("d/b.jpg", 40)},
       {},
       {{{"d/a.jpg"}}, {{"d/b.jpg"}}}},
      {"40 seconds apart and 12 bits apart: one scene",
       {row_at("d/a.jpg", 0), row_at("d/b.jpg", 40)},
       {{"d/a.jpg", 0}, {"d/b.jpg", 0xfff}},
       {{{"d/a.jpg"}, {"d/b.jpg"}}}},
      {"40 seconds apart and 19 bits apart: two scenes",
       {row_at("d/a.jpg", 0), row_at("d/b.jpg", 40)},
       {{"d/a.jpg", 0}, {"d/b.jpg", 0x7ffff}},
       {{{"d/a.jpg"}}, {{"d/b.jpg"}}}},
      {"100 seconds apart never share a scene, however alike",
       {row_at("d/a.jpg", 0), row_at("d/b.jpg", 100)},
       {{"d/a.jpg", 0}, {"d/b.jpg", 0}},
       {{{"d/a.jpg"}}, {{"d/b.jpg"}}}},
      {"folders differing only in case are one folder",
       {row_at("Trip/a.jpg", 0), row_at("trip/b.jpg", 0)},
       {},
       {{{"Trip/a.jpg", "trip/b.jpg"}}}},
      {"the same moment in two folders shares nothing",
       {row_at("one/a.jpg", 0), row_at("two/b.jpg", 0)},
       {},
       {{{"one/a.jpg"}}, {{"two/b.jpg"}}}},
      {"untimed photos sort after the timed ones of their folder",
       {row_at("d/a.jpg", std::nullopt), row_at("d/z.jpg", 0)},
       {},
       {{{"d/z.jpg"}}, {{"d/a.jpg"}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shape(group_rows(c.rows, c.signatures)), c.expected) << c.name;
  }
}

// The first frame is always number 1 with signature 0, so the bits set in the second signature are
// the distance between them. Both conditions must hold: a step of at most three in the numbering
// and at most 8 differing bits.
TEST(Grouping, UntimedFramesJoinByNumberingAndLook) {
  struct Case {
    const char* second;
    Signature second_signature;
    bool one_burst;
  };
  std::vector<Case> cases = {
      {"d/IMG_0003.JPG", 0xff, true},           // step 2, 8 bits
      {"d/IMG_0003.JPG", 0x1ff, false},         // 9 bits
      {"d/IMG_0005.JPG", 0, false},             // step 4
      {"d/img_0004.cr3", 0, true},              // case and extension do not matter
      {"d/IMG_0003.JPG", std::nullopt, false},  // no signature, no burst
  };
  for (const Case& c : cases) {
    std::vector<PhotoRow> rows = {row_at("d/IMG_0001.JPG", std::nullopt),
                                  row_at(c.second, std::nullopt)};
    Signatures signatures = {{"d/IMG_0001.JPG", 0}, {c.second, c.second_signature}};
    std::vector<Scene> scenes = group_rows(rows, signatures);
    size_t bursts = 0;
    // Bursts are counted over all scenes, because a pair that misses the burst limit may still
    // share a scene, as 9 bits at step 2 does.
    for (const Scene& scene : scenes) bursts += scene.bursts.size();
    EXPECT_EQ(bursts == 1, c.one_burst) << c.second;
    EXPECT_EQ(scenes.front().timestamp_basis, "catalog_order") << c.second;
  }
}

// The first two cases differ only in look and the last only in numbering, so each condition is
// shown to split a scene alone.
TEST(Grouping, UntimedBurstsShareASceneByNumberingWithinTwo) {
  struct Case {
    const char* second;
    Signature second_signature;
    Shape expected;
  };
  std::vector<Case> cases = {
      {"d/p3.jpg", 0x1ff, {{{"d/p1.jpg"}, {"d/p3.jpg"}}}},    // 9 bits: a scene, not a burst
      {"d/p3.jpg", 0x7ff, {{{"d/p1.jpg"}}, {{"d/p3.jpg"}}}},  // 11 bits
      {"d/p4.jpg", 0x1ff, {{{"d/p1.jpg"}}, {{"d/p4.jpg"}}}},  // step 3
  };
  for (const Case& c : cases) {
    std::vector<PhotoRow> rows = {row_at("d/p1.jpg", std::nullopt), row_at(c.second, std::nullopt)};
    Signatures signatures = {{"d/p1.jpg", 0}, {c.second, c.second_signature}};
    EXPECT_EQ(shape(group_rows(rows, signatures)), c.expected) << c.second;
  }
}

// The names carry no numbers and there are no signatures, so only the one second between the
// frames can join them.
TEST(Grouping, ABurstFormedByTimingIsAFileSequence) {
  std::vector<Scene> scenes = group_rows({row_at("d/a.jpg", 0), row_at("d/zz.jpg", 1)});
  EXPECT_EQ(scenes.at(0).bursts.at(0).kind, "file_sequence");
}

TEST(Grouping, AnInvalidTimeIsNoTime) {
  PhotoRow odd = row_at("d/a.jpg", std::nullopt);
  // One entry each for a negative number, a boolean, a fraction and something that is not an
  // object. None is usable, and the result is no time instead of an error.
  odd.photo["stat_meta"] =
      Json::array({{{"mtime_ns", -5}}, {{"mtime_ns", true}}, {{"mtime_ns", 1.5}}, "text"});
  EXPECT_EQ(timestamp_ns(odd), std::nullopt);
  PhotoRow pair = row_at("d/b.jpg", std::nullopt);
  pair.photo["stat_meta"] = Json::array({{{"mtime_ns", 900}}, {{"mtime_ns", 700}}});
  // With several sources the earliest time counts, whatever their order in the list.
  EXPECT_EQ(timestamp_ns(pair), 700);
  EXPECT_EQ(group_rows({odd}).at(0).timestamp_basis, "catalog_order");
}

TEST(Grouping, InputOrderChangesNeitherGroupsNorIds) {
  std::vector<PhotoRow> rows;
  for (int i = 0; i < 12; ++i) {
    // Even numbers go to "b/" and odd ones to "A/", so the folders are interleaved in time and
    // differ in case, which gives the sorting something to get wrong.
    rows.push_back(row_at((i % 2 ? "A/" : "b/") + std::to_string(i) + ".jpg", i * 7.0));
  }
  std::vector<Scene> forward = group_rows(rows);
  std::reverse(rows.begin(), rows.end());
  std::vector<Scene> backward = group_rows(rows);
  ASSERT_EQ(forward.size(), backward.size());
  for (size_t i = 0; i < forward.size(); ++i) {
    // Equal ids mean that an id does not depend on where its photos stood in the input.
    EXPECT_EQ(forward[i].id, backward[i].id);
    EXPECT_EQ(forward[i].photo_ids, backward[i].photo_ids);
  }
  auto index = group_index(forward);
  EXPECT_EQ(index.size(), 12u);
  // The index points into the vector it was built from, so the subtraction gives the scene's
  // position. That vector must outlive the index and must not be resized meanwhile.
  EXPECT_EQ(index.at("b/0.jpg").scene_id, forward[index.at("b/0.jpg").scene - forward.data()].id);
}

TEST(Grouping, SignatureDistanceCountsDifferingBits) {
  EXPECT_EQ(signature_distance(0, ~uint64_t(0)), 64);
  EXPECT_EQ(signature_distance(0b1010, 0b0110), 2);
  EXPECT_EQ(signature_distance(std::nullopt, 0), std::nullopt);
}

}  // namespace
}  // namespace companion
