/*
 * Checks the path from raw detector output to the regions picked for a photo: anchor tables,
 * letterbox geometry, filtering of face rows and person candidates, then full runs of both
 * networks and of choose_regions. The arithmetic tests need no model file. The ModelFolder tests
 * copy the two models into a private folder, point the library at it, and then damage, remove or
 * replace the copies. Model verdicts are cached by size and modification time, so the helpers that
 * rewrite a copy also give it a new time. The OpenCV macro selects either the detection tests or
 * one test for a build without that library.
 */
#include "vantrel/detectors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_photos.h"
#include "vantrel/models.h"
#include "vantrel/regions.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing_support::fixtures;
using testing_support::read_photo;
using testing_support::uniform;

// The counts follow from a 416 pixel square input: 416 / 8 = 52 cells a side gives 52 * 52 = 2704,
// while 416 / 64 = 6.5 is cut to 6 and gives 36. A centre is cell * stride + (stride - 1) / 2, so
// the last one at stride 64 is 5 * 64 + 31.5 = 351.5.
TEST(NanodetAnchors, AreRowMajorCellCentresPerStride) {
  struct Case {
    int stride;
    size_t count;
    std::array<float, 2> first, second, last;
  };
  const Case cases[] = {
      {8, 2704, {3.5, 3.5}, {11.5, 3.5}, {411.5, 411.5}},
      {16, 676, {7.5, 7.5}, {23.5, 7.5}, {407.5, 407.5}},
      {32, 169, {15.5, 15.5}, {47.5, 15.5}, {399.5, 399.5}},
      {64, 36, {31.5, 31.5}, {95.5, 31.5}, {351.5, 351.5}},
  };
  const std::vector<AnchorLevel>& levels = nanodet_anchors();
  ASSERT_EQ(levels.size(), std::size(cases));
  for (size_t i = 0; i < levels.size(); ++i) {
    EXPECT_EQ(levels[i].stride, cases[i].stride);
    ASSERT_EQ(levels[i].centres.size(), cases[i].count);
    EXPECT_EQ(levels[i].centres[0], cases[i].first);
    // Only x moves between the first and second entry, which pins x as the fast axis.
    EXPECT_EQ(levels[i].centres[1], cases[i].second);
    EXPECT_EQ(levels[i].centres.back(), cases[i].last);
  }
  // An equal address on a second call shows that one table is kept, so a caller may hold on to the
  // reference.
  EXPECT_EQ(&nanodet_anchors(), &levels);
}

// The longer side becomes 416 and the other follows. For 1600 x 1067 the height is 1067 * 0.26 =
// 277.42, so 277, and the 139 spare rows split into 69 above and 70 below. A 1600 x 1 image would
// scale to 0.26 rows but keeps one, and a 1 x 1 image is enlarged to fill the square.
TEST(Letterbox, FitsAndCentresTheImage) {
  struct Case {
    int width, height;
    Letterbox expected;  // top, left, new height, new width
  };
  const Case cases[] = {
      {1600, 1067, {69, 0, 277, 416}},  // 70 rows of padding below
      {1067, 1600, {0, 69, 416, 277}}, {416, 416, {0, 0, 416, 416}}, {100, 50, {104, 0, 208, 416}},
      {1600, 1, {207, 0, 1, 416}},     {1, 1, {0, 0, 416, 416}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(letterbox_geometry(c.width, c.height), c.expected) << c.width << "x" << c.height;
  }
}

// Coordinates are rounded to the nearest integer, so 10.5 becomes 10 and 11.5 becomes 12. The last
// row shows two edges of the rule: a score of 0.9 still passes, and a negative origin is kept as
// -4 rather than clipped to the frame.
TEST(FaceRows, KeepConfidentFacesWithAnArea) {
  auto row = [](float x, float y, float width, float height, float score) {
    FaceRow values{};
    values[0] = x;
    values[1] = y;
    values[2] = width;
    values[3] = height;
    for (int i = 4; i < 14; ++i) values[i] = 1000;  // landmarks play no part
    values[14] = score;
    return values;
  };
  const std::vector<FaceRow> rows = {
      row(10.5, 11.5, 40.5, 50.4, 0.95),  // halves go to the even neighbour
      row(10, 10, 40, 40, 0.89),          // below the score threshold
      row(10, 10, 0.4, 40, 0.99),         // rounds to no width
      row(-3.6, 2, 30, 30, 0.9),
  };
  EXPECT_EQ(faces_from_rows(rows), (std::vector<Face>{{10, 12, 40, 50}, {-4, 2, 30, 30}}));
}

#ifdef VANTREL_HAVE_OPENCV

TEST(Letterbox, PadsWithBlack) {
  const LetterboxedImage boxed = letterbox(uniform(1600, 1067, 200, 200, 200));
  ASSERT_EQ(boxed.image.width, 416);
  ASSERT_EQ(boxed.image.height, 416);
  // Reads the first of the three channels, which is enough because the source is grey and the
  // padding black.
  auto pixel = [&](int x, int y) { return boxed.image.pixels[(size_t(y) * 416 + x) * 3]; };
  // The content covers rows 69 to 345, so 68 and 346 are the padding rows that touch it.
  EXPECT_EQ(pixel(200, 68), 0);
  EXPECT_EQ(pixel(0, 69), 200);
  EXPECT_EQ(pixel(415, 345), 200);
  EXPECT_EQ(pixel(200, 346), 0);
}

// Boxes go back to photo pixels by taking off the padding and dividing by the scale of the axis.
// In the first case x is 100 / 0.26 = 385, y is (100 - 69) * 1067 / 277 = 119 and the height is
// 150 * 1067 / 277 = 578.
TEST(PeopleFromCandidates, SuppressMapBackAndDropTinyPeople) {
  const Letterbox geometry = letterbox_geometry(1600, 1067);
  // 11 and 23 detection pixels are 2.86 and 5.97 letterbox pixels.
  const double x_unit = 416.0 / 1600;
  // The vertical scale uses the rounded 277 rows, so it is slightly smaller than the horizontal
  // 0.26.
  const double y_unit = 277.0 / 1067;
  struct Case {
    std::vector<PersonCandidate> candidates;
    std::vector<Person> expected;
  };
  // The size limits apply in photo pixels: a width of 11 is dropped and 12 is kept, and a height
  // of 23 is dropped. Overlap is intersection over union, so widths of 100 and 70 from the same
  // corner at equal height give 7000 / 10000 = 0.7.
  const Case cases[] = {
      {{{100, 100, 50, 150, 0.8f}}, {{385, 119, 192, 578, 0.8f}}},
      {{{10, 100, float(11 * x_unit), 100, 0.9f}}, {}},
      {{{10, 100, float(12.01 * x_unit), 100, 0.9f}}, {{38, 119, 12, 385, 0.9f}}},
      {{{10, 100, 50, float(23 * y_unit), 0.9f}}, {}},
      // Overlap 0.7: only the higher score survives, and it comes first.
      {{{0, 69, 100, 100, 0.6f}, {0, 69, 70, 100, 0.7f}}, {{0, 0, 269, 385, 0.7f}}},
      // Overlap 0.5: both are kept, highest score first.
      {{{0, 69, 100, 100, 0.6f}, {0, 69, 50, 100, 0.7f}},
       {{0, 0, 192, 385, 0.7f}, {0, 0, 385, 385, 0.6f}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<Person> people = people_from_candidates(c.candidates, geometry, 1600, 1067);
    ASSERT_EQ(people.size(), c.expected.size());
    for (size_t i = 0; i < people.size(); ++i) {
      EXPECT_EQ(people[i].x, c.expected[i].x);
      EXPECT_EQ(people[i].y, c.expected[i].y);
      EXPECT_EQ(people[i].width, c.expected[i].width);
      EXPECT_EQ(people[i].height, c.expected[i].height);
      EXPECT_FLOAT_EQ(people[i].score, c.expected[i].score);
    }
  }
}

#endif  // VANTREL_HAVE_OPENCV

// Runs each test against a private models folder that starts with copies of the real models.
class ModelFolder : public testing::Test {
 protected:
  // A skip here keeps the test body from running, but TearDown still runs.
  void SetUp() override {
    if (fixtures().empty()) {
      GTEST_SKIP() << "OMBRIEL_SHARED is not set; the detector models are there";
    }
    // The originals are only read; the tests change the copies in folder_.
    source_ = fixtures().parent_path() / "models";
    restore(YUNET_MODEL);
    restore(NANODET_MODEL);
    set_models_folder(folder_.path());
  }
  // The folder is set through a free function and so outlasts the fixture object. Without this
  // reset, later code in the process would keep a path into this test's folder.
  void TearDown() override { set_models_folder({}); }

  fs::path model(std::string_view name) const { return folder_ / name; }
  // Puts the original bytes back over a damaged copy. The new time from touch keeps a cached
  // verdict on the damaged bytes from being applied to the good ones.
  void restore(std::string_view name) {
    fs::copy_file(source_ / name, model(name), fs::copy_options::overwrite_existing);
    touch(name);
  }
  // Changes one bit and leaves the size alone. A second call at the same offset undoes the first,
  // which DigestsAreCachedPerSizeAndTime relies on.
  void flip_byte(std::string_view name, std::streamoff offset) {
    std::fstream file(model(name), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(offset);
    const char byte = static_cast<char>(file.get() ^ 0x01);
    // get() has moved the position on by one, and a file stream needs a seek between a read and a
    // write.
    file.seekp(offset);
    file.put(byte);
    // The byte must reach the file before touch runs, since a later write would replace the chosen
    // time.
    file.close();
    touch(name);
  }
  // Gives the file a modification time of its own, so a rewrite within the same clock tick
  // still counts as a new version.
  void touch(std::string_view name) {
    // One stamp serves the whole process and moves on a second per call, so no two calls give the
    // same time. It may run ahead of the clock.
    static auto stamp = fs::file_time_type::clock::now();
    stamp += std::chrono::seconds(1);
    fs::last_write_time(model(name), stamp);
  }
  RgbImage photo(const std::string& name) const { return read_photo(fixtures() / name); }

  fs::path source_;
  testing_support::TempFolder folder_;
};

#ifdef VANTREL_HAVE_OPENCV

TEST_F(ModelFolder, MissingModelsAreStatuses) {
  const RgbImage image = uniform(64, 48, 10, 20, 30);
  fs::remove(model(YUNET_MODEL));
  fs::remove(model(NANODET_MODEL));
  EXPECT_EQ(detect_faces(image).status, YUNET_MODEL_MISSING);
  EXPECT_EQ(detect_people(image).status, NANODET_MODEL_MISSING);
  fs::create_directory(model(YUNET_MODEL));  // not a regular file either
  EXPECT_EQ(detect_faces(image).status, YUNET_MODEL_MISSING);

  // Both statuses must appear in the reason, the face detector's first, while the choice itself
  // still succeeds.
  const RegionChoice choice = choose_regions(uniform(6000, 4000, 128, 128, 128));
  EXPECT_EQ(choice.method, "local_saliency_fallback");
  EXPECT_TRUE(choice.review_reason.ends_with(
      "otherwise return uncertain. Detector status: yunet_model_missing, "
      "nanodet_model_missing."))
      << choice.review_reason;
}

TEST_F(ModelFolder, ChangedModelsAreRefusedUntilRestored) {
  // A kept network is no way around the check of a changed file.
  const RgbImage image = photo("photos/camera.png");
  // These runs load the networks while the files are intact, and their answers are the reference
  // for the restored models.
  const FaceDetection faces = detect_faces(image);
  const PersonDetection people = detect_people(image);
  // One person is required here so that the later comparison cannot pass on two empty lists.
  ASSERT_EQ(people.people.size(), 1u);
  for (std::string_view name : {YUNET_MODEL, NANODET_MODEL}) flip_byte(name, 1000);
  EXPECT_EQ(detect_faces(image).status, YUNET_MODEL_HASH_MISMATCH);
  EXPECT_EQ(detect_people(image).status, NANODET_MODEL_HASH_MISMATCH);

  restore(YUNET_MODEL);
  restore(NANODET_MODEL);
  EXPECT_EQ(detect_faces(image).faces, faces.faces);
  EXPECT_EQ(detect_people(image).people, people.people);
  EXPECT_EQ(detect_faces(image).status, FACES_RAN);
  EXPECT_EQ(detect_people(image).status, PEOPLE_RAN);

  // This time the size changes too, and the refusal must come although the network has just run
  // from the intact file.
  fs::resize_file(model(NANODET_MODEL), 4096);  // truncated mid-run
  touch(NANODET_MODEL);
  EXPECT_EQ(detect_people(image).status, NANODET_MODEL_HASH_MISMATCH);
}

TEST_F(ModelFolder, DigestsAreCachedPerSizeAndTime) {
  const fs::path path = model(YUNET_MODEL);
  flip_byte(YUNET_MODEL, 5);
  EXPECT_FALSE(model_matches(path, YUNET_SHA256));
  const fs::file_time_type changed = fs::last_write_time(path);
  // Same size and time: the cached verdict stands, the file is not read again.
  flip_byte(YUNET_MODEL, 5);
  // flip_byte has just repaired the byte but also moved the time, so the recorded time is put back
  // to match the cached entry.
  fs::last_write_time(path, changed);
  EXPECT_FALSE(model_matches(path, YUNET_SHA256));
  touch(YUNET_MODEL);
  EXPECT_TRUE(model_matches(path, YUNET_SHA256));
}

TEST_F(ModelFolder, KeptNetworksAnswerLikeFreshOnes) {
  // Photos of different sizes in turn, so a kept network runs again after its input changed
  // shape.
  const std::vector<RgbImage> photos = {photo("photos/astronaut.png"),
                                        photo("photos/basketball1.png"),
                                        photo("orientation/Portrait_6.jpg")};
  struct Answers {
    std::vector<std::vector<Face>> faces;
    std::vector<std::vector<Person>> people;
    bool operator==(const Answers&) const = default;
  };
  auto answer = [](Answers& answers, const RgbImage& image) {
    answers.faces.push_back(detect_faces(image).faces);
    answers.people.push_back(detect_people(image).people);
  };
  // Each photo through networks built for it alone: a model file with a new modification time
  // is a new version, and no network built from an older one is run again.
  Answers fresh;
  for (const RgbImage& image : photos) {
    touch(YUNET_MODEL);
    touch(NANODET_MODEL);
    answer(fresh, image);
  }
  // If the detectors found nothing, the comparisons below would pass on empty lists. Index 0 is
  // the astronaut and index 1 the basketball court.
  ASSERT_EQ(fresh.faces[0].size(), 1u);
  ASSERT_EQ(fresh.people[1].size(), 2u);

  // Two threads at once, each through all photos twice with the networks kept between photos.
  Answers kept[2][2];
  std::thread workers[2];
  for (int worker = 0; worker < 2; ++worker) {
    // worker is captured by value because the loop changes it while threads are starting. The
    // other locals are captured by reference, which holds because both threads are joined before
    // those locals go away. Each thread writes only its own row of kept, so the results need no
    // lock.
    workers[worker] = std::thread([&, worker] {
      for (Answers& round : kept[worker]) {
        for (const RgbImage& image : photos) answer(round, image);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (int worker = 0; worker < 2; ++worker) {
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(kept[worker][round] == fresh) << "worker " << worker << ", round " << round;
    }
  }
}

TEST_F(ModelFolder, FindsTheFaceInAPortrait) {
  const RgbImage astronaut = photo("photos/astronaut.png");  // 512 x 512, one face
  const FaceDetection found = detect_faces(astronaut);
  EXPECT_EQ(found.status, "opencv_yunet");
  ASSERT_EQ(found.faces.size(), 1u);
  EXPECT_NEAR(found.faces[0].x + found.faces[0].width / 2, 224, 20);
  EXPECT_NEAR(found.faces[0].y + found.faces[0].height / 2, 118, 20);
  EXPECT_NEAR(found.faces[0].width, 92, 20);

  const RegionChoice choice = choose_regions(astronaut);
  EXPECT_EQ(choice.method, "opencv_yunet");
  EXPECT_EQ(choice.scene, "Faces detected locally in the overview.");
  EXPECT_EQ(choice.face_count, 1);
  EXPECT_FALSE(choice.subject_uncertain);
  EXPECT_EQ(choice.review_reason,
            "Use the overview to confirm that each detected face is an intended subject before "
            "judging focus.");
  ASSERT_EQ(choice.subjects.size(), 1u);
  EXPECT_EQ(choice.subjects[0].label, "Face 1 detail");

  // With the face model gone, people are still looked for, and the fallback names the gap.
  fs::remove(model(YUNET_MODEL));
  EXPECT_EQ(detect_faces(astronaut).status, "yunet_model_missing");
  const PersonDetection photographer = detect_people(photo("photos/camera.png"));
  EXPECT_EQ(photographer.status, "opencv_nanodet_person");
  EXPECT_EQ(photographer.people.size(), 1u);
  // The choice ends in scene details, and its status names only the missing face model; the person
  // detector ran and is not listed.
  const RegionChoice without_faces = choose_regions(astronaut);
  EXPECT_EQ(without_faces.method, "local_saliency_fallback");
  EXPECT_TRUE(without_faces.review_reason.ends_with(
      "otherwise return uncertain. Detector status: yunet_model_missing."))
      << without_faces.review_reason;
}

TEST_F(ModelFolder, CountsEveryFaceButCoversThree) {
  // Four copies of the portrait in a 2 x 2 mosaic.
  const RgbImage astronaut = photo("photos/astronaut.png");
  RgbImage mosaic = uniform(1024, 1024, 0, 0, 0);
  // Row y of the mosaic holds portrait row y % 512 twice, at columns 0 and 512; row 600, for
  // example, repeats portrait row 88. Offsets are in bytes, three per pixel.
  for (int y = 0; y < 1024; ++y) {
    const uint8_t* row = &astronaut.pixels[size_t(y % 512) * 512 * 3];
    std::copy_n(row, 512 * 3, &mosaic.pixels[size_t(y) * 1024 * 3]);
    std::copy_n(row, 512 * 3, &mosaic.pixels[(size_t(y) * 1024 + 512) * 3]);
  }
  const RegionChoice choice = choose_regions(mosaic);
  // face_count reports what was found and subjects what is covered, so the two part ways at the
  // fourth face.
  EXPECT_EQ(choice.face_count, 4);
  EXPECT_EQ(choice.subjects.size(), 3u);
  EXPECT_TRUE(choice.subject_uncertain);
  EXPECT_TRUE(choice.review_reason.find(
                  " 4 faces were detected; native detail covers only the three most prominent "
                  "faces.") != std::string::npos)
      << choice.review_reason;
}

TEST_F(ModelFolder, CapsTheWindowOfACloseFace) {
  // The portrait enlarged eight times: a face about 720 photo pixels wide.
  const RegionChoice choice =
      choose_regions(testing_support::resized(photo("photos/astronaut.png"), 4096, 4096));
  EXPECT_EQ(choice.method, "opencv_yunet");
  EXPECT_TRUE(choice.subject_uncertain);
  EXPECT_TRUE(choice.review_reason.ends_with(
      " At least one close face exceeds 768 pixels; its crop covers central eye detail rather "
      "than the full face."))
      << choice.review_reason;
  ASSERT_EQ(choice.subjects.size(), 1u);
  // Boxes hold ymin, xmin, ymax, xmax in thousandths of the frame, so indices 3 and 1 give the
  // width and one unit is 4.096 pixels. A 768 pixel window spans 187.5 units.
  const double window_width = (choice.subjects[0].box[3] - choice.subjects[0].box[1]) * 4.096;
  EXPECT_NEAR(window_width, 768, 5);
}

TEST_F(ModelFolder, FallsBackToPeopleWithoutFaces) {
  // Two players on a court, faces too small or turned away.
  const RgbImage court = photo("photos/basketball1.png");  // 640 x 480
  EXPECT_TRUE(detect_faces(court).faces.empty());
  const PersonDetection found = detect_people(court);
  ASSERT_EQ(found.people.size(), 2u);
  // The position checks below depend on this order, with the left player scoring at least as high
  // as the right one.
  EXPECT_GE(found.people[0].score, found.people[1].score);
  EXPECT_LT(found.people[0].x + found.people[0].width / 2, 200);  // the left player
  EXPECT_GT(found.people[1].x + found.people[1].width / 2, 440);  // the right player
  for (const Person& person : found.people) EXPECT_GT(person.height, 300);

  const RegionChoice choice = choose_regions(court);
  EXPECT_EQ(choice.method, "opencv_nanodet_person");
  EXPECT_EQ(choice.person_count, 2);
  EXPECT_EQ(choice.face_count, 0);
  EXPECT_TRUE(choice.subject_uncertain);
  EXPECT_EQ(choice.scene, "People detected locally; crops target helmet/head and upper body.");
  ASSERT_EQ(choice.subjects.size(), 2u);
  EXPECT_EQ(choice.subjects[1].label, "Person 2 head and upper body (identity unconfirmed)");

  // A person seen from behind, in an upright photo decoded from its EXIF orientation.
  const RegionChoice behind = choose_regions(photo("orientation/Portrait_6.jpg"));
  EXPECT_EQ(behind.method, "opencv_nanodet_person");
  EXPECT_EQ(behind.person_count, 1);
}

TEST_F(ModelFolder, FallsBackToSceneDetailWithoutPeople) {
  const RegionChoice waterfall = choose_regions(photo("orientation/Landscape_1.jpg"));
  EXPECT_EQ(waterfall.method, "local_saliency_fallback");
  EXPECT_EQ(waterfall.face_count + waterfall.person_count, 0);
  EXPECT_TRUE(waterfall.subject_uncertain);
  // Both detectors ran, so the reason is compared whole and ends without a detector status.
  EXPECT_EQ(waterfall.review_reason,
            "Fallback regions may contain sharp background detail. Use the overview to identify "
            "the intended subject and only use a native crop when it clearly matches that "
            "subject; otherwise return uncertain.");
  ASSERT_EQ(waterfall.subjects.size(), 2u);
  EXPECT_NE(waterfall.subjects[0].box, waterfall.subjects[1].box);

  const RegionChoice grey = choose_regions(uniform(6000, 4000, 128, 128, 128));
  EXPECT_EQ(grey.scene,
            "No face or person was confirmed locally; two separated central scene details were "
            "selected.");
  ASSERT_EQ(grey.subjects.size(), 2u);
  // Each box is a 768 pixel square on the 6000 x 4000 frame: 192 units of height at 4 pixels each
  // and 128 units of width at 6. The centres lie at 320 down, 280 across and at 680 down, 720
  // across, so even a flat image yields two separate places.
  EXPECT_EQ(grey.subjects[0].box, (std::array<double, 4>{224, 216, 416, 344}));
  EXPECT_EQ(grey.subjects[1].box, (std::array<double, 4>{584, 656, 776, 784}));
  EXPECT_EQ(grey.subjects[1].label, "Scene detail 2 (subject unconfirmed)");

  // These frames are smaller than 768 pixels in at least one direction, yet must still give two
  // boxes with positive width and height.
  for (const RgbImage& odd : {uniform(1, 1, 0, 0, 0), uniform(30000, 20, 250, 250, 250)}) {
    const RegionChoice choice = choose_regions(odd);
    EXPECT_EQ(choice.method, "local_saliency_fallback");
    ASSERT_EQ(choice.subjects.size(), 2u);
    for (const RegionEntry& entry : choice.subjects) {
      EXPECT_LT(entry.box[0], entry.box[2]);
      EXPECT_LT(entry.box[1], entry.box[3]);
    }
  }
}

#else  // !VANTREL_HAVE_OPENCV

// The model files are removed first, yet the status is unavailable and not missing, so this build
// answers without depending on the files.
TEST_F(ModelFolder, WithoutOpenCvNoModelIsRead) {
  fs::remove(model(YUNET_MODEL));
  fs::remove(model(NANODET_MODEL));
  const RgbImage image = uniform(64, 48, 10, 20, 30);
  EXPECT_EQ(detect_faces(image).status, OPENCV_UNAVAILABLE);
  EXPECT_EQ(detect_people(image).status, OPENCV_UNAVAILABLE);
  const RegionChoice grey = choose_regions(uniform(6000, 4000, 128, 128, 128));
  EXPECT_EQ(grey.method, "local_saliency_fallback");
  EXPECT_TRUE(
      grey.review_reason.ends_with(" Detector status: opencv_unavailable, opencv_unavailable."));
  // These are the boxes the OpenCV build expects for the same image, so the fallback has to give
  // the same result with or without that library.
  EXPECT_EQ(grey.subjects[0].box, (std::array<double, 4>{224, 216, 416, 344}));
  EXPECT_EQ(grey.subjects[1].box, (std::array<double, 4>{584, 656, 776, 784}));
}

#endif  // VANTREL_HAVE_OPENCV

}  // namespace
}  // namespace vantrel
