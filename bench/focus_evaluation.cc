// Measures the local reference reviewer's focus verdicts on a labelled set of real photographs,
// end to end on the evidence the companion sends: the overview and the native crops of the
// regions it chooses, stage after stage as the service asks.
//
//   focus_evaluation make SOURCES SET    writes SET/manifest.tsv and the variants of every
//                                         photo in SOURCES (see bench/focus_set.sh)
//   focus_evaluation judge SET... [--dump DUMP]
//                                         reviews every variant, prints the confusion tables and
//                                         the service's processor time per photo for each set
//                                         and for all of them together, and writes
//                                         SET/verdicts.tsv and every crop's measures to
//                                         SET/measures.tsv; with DUMP, writes each variant's
//                                         evidence and verdict there for inspection
//
// The variants of each photo: the photo as published (sharp), defocus of three strengths, motion
// of four lengths at angles that turn from photo to photo, a shallow depth of field around the
// chosen subject, sensor noise, 3 EV darker, a high-ISO look, and defocus with high-ISO noise.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <vips/vips8>

#include "bench/processor_time.h"
#include "companion/account/cloud.h"
#include "service/reviewer.h"
#include "vantrel/crops.h"
#include "vantrel/decode.h"
#include "vantrel/overview.h"
#include "vantrel/regions.h"
#include "vantrel/vips_runtime.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vantrel::Json;

constexpr size_t FIRST_CROPS = 3;
constexpr size_t ASSESS_CROPS = 6;

// One labelled variant of a photo.
struct Variant {
  std::string file;
  std::string photo;
  std::string name;   // clean, defocus_weak, motion_14, shallow_depth, ...
  std::string truth;  // sharp or blurred
  std::string blur;   // none, defocus or motion
  double length = 0;  // motion length in pixels
  double angle = 0;   // motion direction in degrees, counter-clockwise from the x axis
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- Making the set -----------------------------------------------------------------------

cv::Mat load_rgb(const fs::path& path) {
  vips::VImage image = vips::VImage::new_from_file(path.c_str());
  if (image.has_alpha()) image = image.flatten();
  image = image.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR);
  if (image.bands() == 1) image = image.bandjoin({image, image});
  size_t size = 0;
  void* memory = image.write_to_memory(&size);
  cv::Mat rgb(image.height(), image.width(), CV_8UC3);
  std::memcpy(rgb.data, memory, size);
  g_free(memory);
  return rgb;
}

void save_jpeg(const cv::Mat& rgb, const fs::path& path, int quality) {
  vips::VImage image = vips::VImage::new_from_memory(rgb.data, rgb.total() * 3, rgb.cols, rgb.rows,
                                                     3, VIPS_FORMAT_UCHAR);
  image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .jpegsave(path.c_str(), vips::VImage::option()->set("Q", quality));
}

// Light on a linear scale, so that blur mixes light as a lens does.
cv::Mat to_linear(const cv::Mat& rgb) {
  cv::Mat lut(1, 256, CV_32F);
  for (int i = 0; i < 256; ++i) {
    double v = i / 255.0;
    lut.at<float>(i) = float(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
  }
  cv::Mat linear;
  cv::LUT(rgb, lut, linear);
  return linear;
}

cv::Mat to_srgb(const cv::Mat& linear) {
  cv::Mat out(linear.size(), CV_8UC3);
  linear.forEach<cv::Vec3f>([&](const cv::Vec3f& pixel, const int* at) {
    cv::Vec3b& target = out.at<cv::Vec3b>(at[0], at[1]);
    for (int c = 0; c < 3; ++c) {
      double v = std::clamp(double(pixel[c]), 0.0, 1.0);
      v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
      target[c] = cv::saturate_cast<uint8_t>(v * 255);
    }
  });
  return out;
}

// A lens's defocus: a uniform disc of `radius` pixels, its border anti-aliased.
cv::Mat disc_kernel(double radius) {
  int half = int(std::ceil(radius)) + 1;
  cv::Mat kernel(2 * half + 1, 2 * half + 1, CV_32F, cv::Scalar(0));
  for (int y = -half; y <= half; ++y) {
    for (int x = -half; x <= half; ++x) {
      int inside = 0;
      for (int sy = 0; sy < 8; ++sy) {
        for (int sx = 0; sx < 8; ++sx) {
          double px = x - 0.5 + (sx + 0.5) / 8, py = y - 0.5 + (sy + 0.5) / 8;
          inside += px * px + py * py <= radius * radius;
        }
      }
      kernel.at<float>(y + half, x + half) = float(inside);
    }
  }
  return kernel / cv::sum(kernel)[0];
}

// A straight movement of `length` pixels in the direction `degrees` (counter-clockwise from the
// x axis, y pointing up as the eye sees it).
cv::Mat line_kernel(double length, double degrees) {
  int half = int(std::ceil(length / 2)) + 1;
  cv::Mat kernel(2 * half + 1, 2 * half + 1, CV_32F, cv::Scalar(0));
  double dx = std::cos(degrees * std::numbers::pi / 180),
         dy = -std::sin(degrees * std::numbers::pi / 180);
  int samples = int(length * 16);
  for (int i = 0; i <= samples; ++i) {
    double t = (double(i) / samples - 0.5) * length;
    double x = half + t * dx, y = half + t * dy;
    int x0 = int(std::floor(x)), y0 = int(std::floor(y));
    double fx = x - x0, fy = y - y0;
    kernel.at<float>(y0, x0) += float((1 - fx) * (1 - fy));
    kernel.at<float>(y0, x0 + 1) += float(fx * (1 - fy));
    kernel.at<float>(y0 + 1, x0) += float((1 - fx) * fy);
    kernel.at<float>(y0 + 1, x0 + 1) += float(fx * fy);
  }
  return kernel / cv::sum(kernel)[0];
}

cv::Mat blurred(const cv::Mat& linear, const cv::Mat& kernel) {
  cv::Mat out;
  cv::filter2D(linear, out, -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT);
  return out;
}

// Sensor noise on the encoded levels: `luma` and `chroma` standard deviations in levels, the
// grain made coarser by `grain` pixels of blur (keeping its strength), as a camera's noise
// reduction and demosaicing leave it.
cv::Mat noisy(const cv::Mat& rgb, double luma, double chroma, double grain, std::mt19937& random) {
  auto field = [&](double sigma) {
    cv::Mat noise(rgb.size(), CV_32F);
    std::normal_distribution<float> normal(0, 1);
    for (auto it = noise.begin<float>(); it != noise.end<float>(); ++it) *it = normal(random);
    if (grain > 0) {
      cv::GaussianBlur(noise, noise, cv::Size(), grain);
      cv::Scalar mean, deviation;
      cv::meanStdDev(noise, mean, deviation);
      noise /= deviation[0];
    }
    return cv::Mat(noise * sigma);
  };
  cv::Mat lum = field(luma);
  std::vector<cv::Mat> channels;
  cv::split(rgb, channels);
  for (auto& channel : channels) {
    cv::Mat level;
    channel.convertTo(level, CV_32F);
    level += lum + field(chroma);
    level.convertTo(channel, CV_8U);
  }
  cv::Mat out;
  cv::merge(channels, out);
  return out;
}

// The centre, within `box`, of the `ax` by `ay` ellipse inside it whose surroundings have the
// most detail (gradient energy of the grey levels).
cv::Point2d most_detailed(const cv::Mat& rgb, const vantrel::PixelBox& box, double ax, double ay) {
  cv::Mat grey, dx, dy;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  grey.convertTo(grey, CV_32F);
  cv::Sobel(grey, dx, CV_32F, 1, 0);
  cv::Sobel(grey, dy, CV_32F, 0, 1);
  cv::Mat energy = dx.mul(dx) + dy.mul(dy);
  double sigma = std::max(2.0, 0.5 * std::min(ax, ay));
  cv::GaussianBlur(energy, energy, cv::Size(), sigma, sigma, cv::BORDER_REFLECT);
  int left = box[0] + int(ax), top = box[1] + int(ay);
  cv::Rect centres(left, top, std::max(1, box[2] - int(ax) - left),
                   std::max(1, box[3] - int(ay) - top));
  cv::Point best;
  cv::minMaxLoc(energy(centres), nullptr, nullptr, nullptr, &best);
  return {double(best.x + centres.x), double(best.y + centres.y)};
}

// The photo with a shallow depth of field: the most detailed part of the first region the
// companion would look at stays sharp, everything else blurs like a lens's background. (Its
// middle would not do: it can be a plain wall or the inside of a cup, which has nothing that
// could show it sharp.)
cv::Mat shallow_depth(const cv::Mat& rgb, const cv::Mat& linear) {
  vantrel::RgbImage image{rgb.cols, rgb.rows,
                          vantrel::PixelBytes(rgb.data, rgb.data + rgb.total() * 3)};
  vantrel::RegionChoice choice = vantrel::choose_regions(image);
  vantrel::PixelBox box = vantrel::region_pixels(choice.subjects.front().box, rgb.cols, rgb.rows);
  double ax = 0.3 * (box[2] - box[0]), ay = 0.3 * (box[3] - box[1]);
  cv::Point2d centre = most_detailed(rgb, box, ax, ay);
  cv::Mat mask(rgb.size(), CV_32F, cv::Scalar(0));
  cv::ellipse(mask, centre, cv::Size2d(ax, ay), 0, 0, 360, cv::Scalar(1), -1);
  cv::GaussianBlur(mask, mask, cv::Size(), std::max(2.0, 0.15 * std::min(ax, ay)));
  cv::Mat background = blurred(linear, disc_kernel(7));
  cv::Mat mask3;
  cv::merge(std::vector<cv::Mat>{mask, mask, mask}, mask3);
  cv::Mat out = linear.mul(mask3) + background.mul(cv::Scalar(1, 1, 1) - mask3);
  return to_srgb(out);
}

std::vector<Variant> make_variants(const fs::path& source, int index, const fs::path& set) {
  std::string photo = source.stem().string();
  cv::Mat rgb = load_rgb(source);
  cv::Mat linear = to_linear(rgb);
  std::mt19937 random(1000 + index);
  std::vector<Variant> made;
  auto save = [&](const cv::Mat& image, const std::string& name, const std::string& truth,
                  const std::string& blur, double length = 0, double angle = 0, int quality = 92) {
    std::string file = photo + "." + name + ".jpg";
    save_jpeg(image, set / file, quality);
    made.push_back({file, photo, name, truth, blur, length, angle});
  };
  save(rgb, "clean", "sharp", "none");
  const std::pair<const char*, double> defocus[] = {{"weak", 2}, {"medium", 4}, {"strong", 7}};
  for (const auto& [name, radius] : defocus) {
    save(to_srgb(blurred(linear, disc_kernel(radius))), std::string("defocus_") + name, "blurred",
         "defocus");
  }
  double base = (index * 37) % 180;
  const double lengths[] = {8, 14, 20, 30};
  for (int i = 0; i < 4; ++i) {
    double angle = std::fmod(base + 45 * i, 180);
    save(to_srgb(blurred(linear, line_kernel(lengths[i], angle))),
         "motion_" + std::to_string(int(lengths[i])), "blurred", "motion", lengths[i], angle);
  }
  save(shallow_depth(rgb, linear), "shallow_depth", "sharp", "none");
  save(noisy(rgb, 5, 2, 0, random), "sensor_noise", "sharp", "none");
  save(to_srgb(linear * 0.125), "dark_3ev", "sharp", "none");
  save(noisy(to_srgb(linear * 0.5), 9, 6, 0.7, random), "high_iso", "sharp", "none", 0, 0, 85);
  save(noisy(to_srgb(blurred(linear, disc_kernel(4)) * 0.5), 9, 6, 0.7, random), "noisy_defocus",
       "blurred", "defocus", 0, 0, 85);
  return made;
}

int make_set(const fs::path& sources, const fs::path& set) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(sources)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::ofstream manifest(set / "manifest.tsv");
  manifest << "file\tphoto\tvariant\ttruth\tblur\tlength\tangle\n";
  for (size_t i = 0; i < files.size(); ++i) {
    std::fprintf(stderr, "%s\n", files[i].filename().c_str());
    for (const Variant& v : make_variants(files[i], int(i), set)) {
      manifest << v.file << '\t' << v.photo << '\t' << v.name << '\t' << v.truth << '\t' << v.blur
               << '\t' << v.length << '\t' << v.angle << '\n';
    }
  }
  return 0;
}

// --- Judging the set ----------------------------------------------------------------------

std::vector<Variant> read_manifest(const fs::path& set) {
  std::ifstream in(set / "manifest.tsv");
  std::string line;
  std::getline(in, line);
  std::vector<Variant> variants;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Variant v;
    std::getline(fields, v.file, '\t');
    std::getline(fields, v.photo, '\t');
    std::getline(fields, v.name, '\t');
    std::getline(fields, v.truth, '\t');
    std::getline(fields, v.blur, '\t');
    fields >> v.length >> v.angle;
    variants.push_back(v);
  }
  return variants;
}

// What the service answered for one variant, and the time its own work took: processor time
// for the service, which is what a review costs however busy the machine is.
struct Outcome {
  Json result;
  std::vector<std::string> stages;
  // Every crop's measures, stage by stage, taken again outside the timed work: what the
  // verdict was drawn from, for finding out why a photo went wrong.
  std::vector<std::pair<std::string, service::FocusMeasure>> measures;
  double service_seconds = 0;
  double companion_seconds = 0;
};

std::vector<std::string> crop_bytes(const vantrel::RgbImage& image,
                                    const std::vector<vantrel::RegionEntry>& regions,
                                    size_t limit) {
  std::vector<vantrel::NativeCrop> crops = vantrel::native_crops(image, regions);
  if (crops.size() > limit) crops.resize(limit);
  std::vector<std::string> bytes;
  for (const auto& crop : companion::unique_native_evidence(crops)) bytes.push_back(crop.bytes);
  return bytes;
}

// One stage as the service runs it: decode the evidence, judge. Adds the stage's time and its
// crops' measures to `outcome`.
service::StageJudgement stage_reply(const std::string& stage, const std::string& overview,
                                    const std::vector<std::string>& crops, Outcome& outcome) {
  double start = bench::processor_seconds(RUSAGE_SELF);
  std::vector<service::GreyImage> images{service::decode_grey(overview)};
  for (const auto& crop : crops) images.push_back(service::decode_grey(crop));
  service::StageJudgement judged = service::judge(stage, images);
  outcome.service_seconds += bench::processor_seconds(RUSAGE_SELF) - start;
  outcome.stages.push_back(stage);
  outcome.result = judged.result;
  for (size_t i = 1; i < images.size(); ++i) {
    outcome.measures.emplace_back(stage, service::focus_measure(images[i]));
  }
  return judged;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The first stage's evidence of a variant, as the companion cuts it. Kept in SET/evidence, so
// that judging the set again spends its time on the reviewer, not on region choice.
std::pair<std::string, std::vector<std::string>> first_evidence(const fs::path& set,
                                                                const Variant& v,
                                                                const vantrel::RgbImage& image) {
  fs::path folder = set / "evidence";
  fs::path overview_file = folder / (v.file + ".overview.jpg");
  std::vector<std::string> crops;
  if (fs::exists(overview_file)) {
    for (int i = 0; fs::exists(folder / (v.file + ".crop" + std::to_string(i) + ".jpg")); ++i) {
      crops.push_back(read_bytes(folder / (v.file + ".crop" + std::to_string(i) + ".jpg")));
    }
    return {read_bytes(overview_file), crops};
  }
  std::string overview = vantrel::make_overview(image);
  crops = crop_bytes(image, vantrel::choose_regions(image).subjects, FIRST_CROPS);
  fs::create_directories(folder);
  for (size_t i = 0; i < crops.size(); ++i) {
    write_bytes(folder / (v.file + ".crop" + std::to_string(i) + ".jpg"), crops[i]);
  }
  write_bytes(overview_file, overview);
  return {overview, crops};
}

Outcome review(const fs::path& set, const Variant& v, const fs::path& dump) {
  Outcome outcome;
  auto start = Clock::now();
  vantrel::InventoryRecord record;
  record.relative_path = v.file;
  // Decoded only when the evidence must be cut.
  std::optional<vantrel::RgbImage> image;
  auto decoded = [&]() -> const vantrel::RgbImage& {
    if (!image) image = vantrel::load_image(set, record);
    return *image;
  };
  fs::path cached = set / "evidence" / (v.file + ".overview.jpg");
  auto [overview, crops] =
      fs::exists(cached) ? first_evidence(set, v, {}) : first_evidence(set, v, decoded());
  outcome.companion_seconds += seconds_since(start);
  auto dump_evidence = [&](const std::string& stage, const std::vector<std::string>& list) {
    if (dump.empty()) return;
    for (size_t i = 0; i < list.size(); ++i) {
      std::ofstream(dump / (v.file + "." + stage + std::to_string(i) + ".jpg"), std::ios::binary)
          << list[i];
    }
  };
  dump_evidence("first", crops);
  service::StageJudgement judged = stage_reply("first", overview, crops, outcome);
  if (judged.next_stage == "locate") {
    judged = stage_reply("locate", overview, {}, outcome);
    if (judged.next_stage == "assess") {
      std::vector<vantrel::RegionEntry> regions;
      for (const Json& entry : judged.result["regions"]) {
        regions.push_back(vantrel::region_entry(entry));
      }
      start = Clock::now();
      crops = crop_bytes(decoded(), regions, ASSESS_CROPS);
      outcome.companion_seconds += seconds_since(start);
      dump_evidence("assess", crops);
      judged = stage_reply("assess", overview, crops, outcome);
    }
  }
  if (!dump.empty()) {
    std::ofstream(dump / (v.file + ".json")) << outcome.result.dump(2) << '\n';
  }
  return outcome;
}

// The verdict in the four words of the tables.
std::string called(const Json& result) {
  std::string focus = result.value("focus", "");
  return focus == "sharp"           ? "sharp"
         : focus == "slightly_soft" ? "soft"
         : focus == "missed_focus"  ? "missed"
                                    : "uncertain";
}

// Counts of verdicts per row label, printed as a table.
struct Table {
  std::map<std::string, std::map<std::string, int>> rows;
  std::vector<std::string> columns;

  void add(const std::string& row, const std::string& column) { ++rows[row][column]; }

  void print(const std::string& title) const {
    std::printf("\n%s\n%-22s", title.c_str(), "");
    for (const auto& column : columns) std::printf("%10s", column.c_str());
    std::printf("%10s\n", "total");
    for (const auto& [row, counts] : rows) {
      std::printf("%-22s", row.c_str());
      int total = 0;
      for (const auto& column : columns) {
        int count = counts.count(column) ? counts.at(column) : 0;
        total += count;
        std::printf("%10d", count);
      }
      std::printf("%10d\n", total);
    }
  }
};

double percent(int part, int whole) { return whole ? 100.0 * part / whole : 0; }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One variant's verdict as the tables count it.
struct Judged {
  Variant variant;
  std::string verdict;  // sharp, soft, missed or uncertain
  std::string blur;     // the blur type answered
  double confidence = 0;
  double service_seconds = 0;
  double companion_seconds = 0;
  std::string path;  // the stages asked for, first>locate>assess
};

// Prints the confusion tables and the goals' figures over `judged`.
void report(const std::string& title, const std::vector<Judged>& judged) {
  const std::vector<std::string> verdicts = {"sharp", "soft", "missed", "uncertain"};
  Table binary{{}, verdicts}, cases{{}, verdicts},
      kinds{{}, {"motion", "defocus", "mixed", "other"}};
  int agree = 0, clean = 0, clean_sharp = 0, noisy_defocus = 0, noisy_caught = 0;
  int blurred = 0, kind_right = 0, caught = 0, caught_kind_right = 0;
  double confidence_right = 0, confidence_wrong = 0;
  int count_right = 0, count_wrong = 0;
  std::vector<double> service_times, companion_times;
  std::map<std::string, int> stage_paths;
  for (const Judged& j : judged) {
    const Variant& v = j.variant;
    const std::string& verdict = j.verdict;
    bool correct =
        v.truth == "sharp" ? verdict == "sharp" : verdict == "soft" || verdict == "missed";
    agree += correct;
    (correct ? confidence_right : confidence_wrong) += j.confidence;
    ++(correct ? count_right : count_wrong);
    binary.add(v.truth, verdict);
    cases.add(v.name.rfind("motion", 0) == 0 ? "motion" : v.name, verdict);
    if (v.name == "clean") clean_sharp += verdict == "sharp", ++clean;
    if (v.name == "noisy_defocus")
      noisy_caught += verdict != "sharp" && verdict != "uncertain", ++noisy_defocus;
    if (v.truth == "blurred") {
      ++blurred;
      bool kind = j.blur == v.blur;
      kind_right += kind;
      if (verdict == "soft" || verdict == "missed") ++caught, caught_kind_right += kind;
      kinds.add(v.blur,
                j.blur == "motion" || j.blur == "defocus" || j.blur == "mixed" ? j.blur : "other");
    }
    ++stage_paths[j.path];
    service_times.push_back(j.service_seconds);
    companion_times.push_back(j.companion_seconds);
  }
  int total = int(judged.size());
  std::printf("\n===== %s =====\n", title.c_str());
  binary.print("Sharp versus missed (rows: truth; soft and missed both count as missed)");
  cases.print("Each kind of variant");
  kinds.print("Blur type among blurred variants (rows: truth)");
  std::printf("\nPhotos reviewed: %d variants\n", total);
  std::printf("Sharp versus missed agreement: %.1f%% (%d of %d)\n", percent(agree, total), agree,
              total);
  std::printf("Clean sharp called sharp: %.1f%% (%d of %d)\n", percent(clean_sharp, clean),
              clean_sharp, clean);
  std::printf("Noisy defocus caught: %.1f%% (%d of %d)\n", percent(noisy_caught, noisy_defocus),
              noisy_caught, noisy_defocus);
  std::printf(
      "Motion versus defocus among blurred: %.1f%% of all (%d of %d), %.1f%% of those "
      "called soft or missed (%d of %d)\n",
      percent(kind_right, blurred), kind_right, blurred, percent(caught_kind_right, caught),
      caught_kind_right, caught);
  std::printf("Mean confidence: %.3f on right verdicts (%d), %.3f on wrong ones (%d)\n",
              count_right ? confidence_right / count_right : 0, count_right,
              count_wrong ? confidence_wrong / count_wrong : 0, count_wrong);
  double service_total = 0;
  for (double t : service_times) service_total += t;
  std::printf(
      "Service processor time per photo (decode and judge, all stages): mean %.1f ms, "
      "median %.1f ms; companion preparation median %.1f ms (wall clock)\n",
      1000 * service_total / std::max(1, total), 1000 * median(service_times),
      1000 * median(companion_times));
  for (const auto& [path, count] : stage_paths) std::printf("Stages %s: %d\n", path.c_str(), count);
}

// Reviews every variant of `set`, writes its verdicts.tsv and measures.tsv, and returns the
// verdicts.
std::vector<Judged> judge_set(const fs::path& set, const fs::path& dump) {
  std::vector<Judged> judged;
  std::ofstream details(set / "verdicts.tsv");
  details << "file\ttruth\tblur\tfocus\tblur_type\tconfidence\tstages\treason\n";
  std::ofstream measures(set / "measures.tsv");
  measures << "file\tstage\tcrop\tedges\tsubject_edges\tdirections\tnoise\tblur\tleast_blur"
              "\tblur_angle\tbackground\tscale_agreement\tsmear\tsmear_angle\tsmear_ratio\n";
  for (const Variant& v : read_manifest(set)) {
    Outcome outcome = review(set, v, dump);
    const Json& result = outcome.result;
    Judged j{v, called(result), result.value("blur_type", "")};
    j.confidence = result.contains("quality") && result["quality"].is_object()
                       ? result["quality"].value("confidence", 0.0)
                       : 0.0;
    j.service_seconds = outcome.service_seconds;
    j.companion_seconds = outcome.companion_seconds;
    for (const auto& stage : outcome.stages) j.path += (j.path.empty() ? "" : ">") + stage;
    std::string reason = result.value("reason", "");
    std::replace(reason.begin(), reason.end(), '\t', ' ');
    details << v.file << '\t' << v.truth << '\t' << v.blur << '\t' << j.verdict << '\t' << j.blur
            << '\t' << j.confidence << '\t' << j.path << '\t' << reason << '\n';
    std::map<std::string, int> crop_of_stage;
    for (const auto& [stage, m] : outcome.measures) {
      measures << v.file << '\t' << stage << '\t' << crop_of_stage[stage]++ << '\t' << m.edges
               << '\t' << m.subject_edges << '\t' << m.directions << '\t' << m.noise << '\t'
               << m.blur << '\t' << m.least_blur << '\t' << m.blur_angle << '\t' << m.background
               << '\t' << m.scale_agreement << '\t' << m.smear << '\t' << m.smear_angle << '\t'
               << m.smear_ratio << '\n';
    }
    std::fprintf(stderr, "%-60s %-8s %-9s %-8s %.2f %.3fs\n", v.file.c_str(), v.truth.c_str(),
                 j.verdict.c_str(), j.blur.c_str(), j.confidence, j.service_seconds);
    judged.push_back(j);
  }
  return judged;
}

// Judges each set and reports it, then every set together when there are several.
int judge_sets(const std::vector<fs::path>& sets, const fs::path& dump) {
  if (!dump.empty()) fs::create_directories(dump);
  std::vector<Judged> all;
  for (const fs::path& set : sets) {
    std::vector<Judged> judged = judge_set(set, dump);
    report(set.string(), judged);
    all.insert(all.end(), judged.begin(), judged.end());
  }
  if (sets.size() > 1) report("all " + std::to_string(sets.size()) + " sets together", all);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::start_vips();
  service::keep_freed_memory_in_one_heap();  // as the service does, so that its time is measured as it runs
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 4) return make_set(argv[2], argv[3]);
  if (mode == "judge" && argc >= 3) {
    std::vector<fs::path> sets;
    fs::path dump;
    for (int i = 2; i < argc; ++i) {
      if (std::string(argv[i]) == "--dump" && i + 1 < argc) {
        dump = argv[++i];
      } else {
        sets.push_back(argv[i]);
      }
    }
    if (!sets.empty()) return judge_sets(sets, dump);
  }
  std::fprintf(stderr, "usage: focus_evaluation make SOURCES SET | judge SET... [--dump DUMP]\n");
  return 2;
}
