#include "companion/samples/sample_library.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "companion/catalog/photo_status.h"
#include "companion/search/search.h"
#include "tests/support/companion_process.h"
#include "tests/support/temp_folder.h"
#include "vantrel/vips_runtime.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;

// Points the system's temporary location at a folder of the test's own, so that the sample
// folder can be found and is removed with the test.
class SampleLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* previous = std::getenv("TMPDIR");
    if (previous != nullptr) previous_tmpdir_ = previous;
    ::setenv("TMPDIR", temp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (previous_tmpdir_) {
      ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // The sample folders made so far.
  std::vector<fs::path> sample_folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temp_.path())) {
      if (entry.path().filename().string().starts_with("Ombriel sample photos ")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  TempFolder temp_;
  TempFolder workspace_;
  std::optional<std::string> previous_tmpdir_;
};

TEST_F(SampleLibrary, FillsAnEmptyCatalogWithEightReviewedExamples) {
  Store store(workspace_.path());
  create_demo(store);

  std::vector<fs::path> folders = sample_folders();
  ASSERT_EQ(folders.size(), 1u);
  struct stat info;
  ASSERT_EQ(::stat(folders[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700) << "the sample folder is private to the user";

  OrderedJson libraries = store.libraries();
  ASSERT_EQ(libraries.size(), 1u);
  EXPECT_EQ(libraries[0]["root"], fs::canonical(folders[0]).string());

  std::map<std::string, int> focus, folder;
  for (const PhotoRow& row : store.photos()) {
    EXPECT_EQ(row.status, PhotoStatus::kComplete) << row.relative_path;
    EXPECT_EQ(row.result, row.first_result) << row.relative_path;
    EXPECT_FALSE(row.result.contains("quality")) << "examples carry no quality score";
    EXPECT_EQ(row.result["demo"], true);
    EXPECT_EQ(row.result["model"], "synthetic-demo-no-inference");
    ++focus[row.result["focus"].get<std::string>()];
    ++folder[row.relative_path.substr(0, row.relative_path.find('/'))];
  }
  EXPECT_EQ(focus, (std::map<std::string, int>{
                       {"sharp", 4}, {"slightly_soft", 2}, {"missed_focus", 1}, {"uncertain", 1}}));
  EXPECT_EQ(folder, (std::map<std::string, int>{{"Ride day", 5}, {"Coast", 3}}));

  OrderedJson events = store.recent_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["kind"], "sample_library_created");
  EXPECT_EQ(events[0]["detail"]["photos"], 8);
  EXPECT_EQ(events[0]["detail"]["paid_calls"], 0);
  EXPECT_EQ(events[0]["detail"]["root"], libraries[0]["root"]);

  // An ordinary library afterwards: a rescan finds the files unchanged and keeps the results,
  // and a second start with the sample option adds nothing.
  OrderedJson rescan = store.add_folder(folders[0]);
  EXPECT_EQ(rescan["new"], 0);
  EXPECT_EQ(rescan["changed"], 0);
  EXPECT_EQ(store.photos("", status_name(PhotoStatus::kComplete)).size(), 8u);
  create_demo(store);
  EXPECT_EQ(sample_folders().size(), 1u);
  EXPECT_EQ(store.recent_events()[0]["kind"], "scan");
}

TEST_F(SampleLibrary, LeavesACatalogWithALibraryAlone) {
  TempFolder photos;
  Store store(workspace_.path());
  store.add_folder(photos.path());
  create_demo(store);
  EXPECT_TRUE(sample_folders().empty());
  EXPECT_EQ(store.libraries().size(), 1u);
  for (const auto& event : store.recent_events())
    EXPECT_NE(event["kind"], "sample_library_created");
}

// The 99th percentile of the absolute differences between neighbouring samples (across and
// down) over a box: how steep the steepest edges in it are, which blur lowers and flat areas (or
// the encoder's noise in them) do not raise.
double edge_steepness(const vantrel::RgbImage& image, int x0, int y0, int x1, int y1) {
  std::vector<int> steps;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      for (int c = 0; c < 3; ++c) {
        size_t at = (static_cast<size_t>(y) * image.width + x) * 3 + c;
        size_t below = at + static_cast<size_t>(image.width) * 3;
        steps.push_back(std::abs(image.pixels[at + 3] - image.pixels[at]));
        steps.push_back(std::abs(image.pixels[below] - image.pixels[at]));
      }
    }
  }
  auto percentile = steps.begin() + steps.size() * 99 / 100;
  std::nth_element(steps.begin(), percentile, steps.end());
  return *percentile;
}

TEST_F(SampleLibrary, BlurSoftensTheSceneAndNeverTheLabel) {
  vantrel::start_vips();
  std::map<std::string, vantrel::RgbImage> drawn;
  for (const SampleExample& example : sample_examples()) {
    draw_sample(example, temp_.path());
    fs::path file = temp_ / example.relative_path;
    auto image = vips::VImage::new_from_file(file.c_str());
    EXPECT_EQ(image.width(), 1200);
    EXPECT_EQ(image.height(), 800);
    drawn[example.relative_path] = vantrel::rgb_pixels(image);
  }
  // The rider and the trees around it: sharp frames hold more detail than soft ones, and soft
  // ones more than missed focus.
  auto rider = [&](const std::string& name) {
    return edge_steepness(drawn.at("Ride day/" + name), 500, 330, 720, 700);
  };
  EXPECT_GT(rider("01-red-jacket.jpg"), 1.5 * rider("02-sunlight.jpg"));
  EXPECT_GT(rider("02-sunlight.jpg"), 1.5 * rider("03-forest-turn.jpg"));
  auto coast = [&](const std::string& name) {
    return edge_steepness(drawn.at("Coast/" + name), 0, 500, 1199, 560);
  };
  EXPECT_GT(coast("04-blue-hour.jpg"), 1.5 * coast("07-dunes.jpg"));

  // The label is as crisp on a missed frame as on a sharp one.
  double sharp_label = edge_steepness(drawn.at("Ride day/01-red-jacket.jpg"), 30, 30, 296, 61);
  EXPECT_GT(sharp_label, 10);
  for (const auto& [name, image] : drawn) {
    EXPECT_NEAR(edge_steepness(image, 30, 30, 296, 61), sharp_label, 0.15 * sharp_label) << name;
  }
}

TEST_F(SampleLibrary, ExamplesAreSearchable) {
  Store store(workspace_.path());
  create_demo(store);
  std::vector<PhotoRow> rows = store.photos();
  SearchQuery query;
  query.text = "red jacket";
  std::vector<std::string> found;
  for (const SearchMatch& match : search_rows(rows, query).matches) {
    found.push_back(match.row->relative_path);
  }
  EXPECT_EQ(found, std::vector<std::string>{"Ride day/01-red-jacket.jpg"});
}

TEST(SampleLibraryStart, DemoOptionServesTheSampleLibrary) {
  TempFolder tmp;
  testing_support::Companion companion({"--demo"}, {{"TMPDIR", tmp.path().string()}});
  auto photos = companion.get("/api/photos?limit=100");
  ASSERT_EQ(photos.status, 200) << photos.body;
  EXPECT_EQ(photos.json()["total"], 8);
  auto state = companion.get("/api/state").json();
  ASSERT_EQ(state["libraries"].size(), 1u);
  EXPECT_TRUE(
      state["libraries"][0]["name"].get<std::string>().starts_with("Ombriel sample photos "));
}

}  // namespace
}  // namespace companion
