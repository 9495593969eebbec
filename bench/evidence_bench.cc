// The evidence of one 24-megapixel photo: decode, overview, thumbnail and three native crops,
// for a camera-like JPEG and a generated DNG; and the thumbnail alone, from the full decode and
// from a reduced one (DCT scaling, the DNG's embedded preview). Besides time, each run reports the
// peak resident memory it added ("peak_MB") and the size of the decoded image ("decoded_MB"), so
// the promise that evidence costs little more than the decoded image can be checked.
//
// The JPEG's decode and evidence are also measured against their peers in the same run, as
// ratios of processor time: `djpeg -outfile /dev/null` (libjpeg-turbo-progs) and the Pillow
// evidence script ../shared/bench/pillow_evidence.py (python3-pil); each is skipped with a
// message when its peer is missing. Other peers to compare with by hand:
//   vips resize <jpeg> out.v 0.2667 --kernel lanczos3 (after a full decode), vips crop
//   dcraw_emu -w -o 1 -q 3 -T <dng>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include <vips/vips8>

#include "bench/bench_photos.h"
#include "bench/process_memory.h"
#include "tests/support/dng.h"
#include "tests/support/files.h"
#include "vantrel/crops.h"
#include "vantrel/decode.h"
#include "vantrel/jpeg.h"
#include "vantrel/overview.h"
#include "vantrel/vips_runtime.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Processor time of the whole process (every thread, user and system), in milliseconds: on a
// shared machine it moves far less with the load than the elapsed time, and it is what `time`
// reports for the peers (djpeg, the Pillow script) on the same photo.
double process_cpu_ms() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Runs `argv` (a program path and its arguments) with its output discarded and returns the
// processor time it used, user and system, in milliseconds; nullopt when it could not start or
// did not exit with 0.
std::optional<double> child_cpu_ms(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  struct rusage usage;
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Removes the benchmark photos at exit.
struct BenchFolder {
  fs::path path;
  ~BenchFolder() { fs::remove_all(path); }
};

}  // namespace

const fs::path& benchmark_photos() {
  static const BenchFolder folder{[] {
    std::string pattern = (fs::temp_directory_path() / "evidence_bench.XXXXXX").string();
    const fs::path path = mkdtemp(pattern.data());
    start_vips();
    const fs::path scene = testing_support::fixtures() / "orientation" / "Landscape_1.jpg";
    vips::VImage base = vips::VImage::new_from_file(scene.c_str());
    auto scaled = [&](int width, int height) {
      return base.resize(static_cast<double>(width) / base.width(),
                         vips::VImage::option()
                             ->set("vscale", static_cast<double>(height) / base.height())
                             ->set("kernel", VIPS_KERNEL_LANCZOS3));
    };
    auto noise = [] {
      return vips::VImage::gaussnoise(6000, 4000, vips::VImage::option()->set("sigma", 7.0));
    };
    (scaled(6000, 4000) + vips::VImage::bandjoin({noise(), noise(), noise()}))
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .jpegsave((path / "photo.jpg").c_str(), vips::VImage::option()->set("Q", 90));
    // Cameras embed a preview of a few megapixels; this one is 1620 x 1080.
    const std::string preview = jpeg(rgb_pixels(scaled(1620, 1080).cast(VIPS_FORMAT_UCHAR)), 90);
    std::ofstream(path / "frame.dng", std::ios::binary)
        << testing_support::dng_bytes({.width = 6000,
                                       .height = 4000,
                                       .preview_jpeg = preview,
                                       .preview_width = 1620,
                                       .preview_height = 1080});
    std::fprintf(stderr, "benchmark photos: %s (JPEG %.1f MB, DNG %.1f MB)\n", path.c_str(),
                 fs::file_size(path / "photo.jpg") / 1e6, fs::file_size(path / "frame.dng") / 1e6);
    return path;
  }()};
  return folder.path;
}

namespace {

InventoryRecord record_of(const std::string& name) {
  InventoryRecord record;
  record.relative_path = name;
  return record;
}

// Three regions in a row across the middle, like the peer's three 768-pixel crops.
std::vector<RegionEntry> three_regions() {
  std::vector<RegionEntry> regions;
  for (int i = 1; i <= 3; ++i) {
    const double x = 250.0 * i;
    regions.push_back({{450, x - 40, 550, x + 40}, std::nullopt});
  }
  return regions;
}

void BM_Decode(benchmark::State& state, const char* name) {
  const InventoryRecord record = record_of(name);
  benchmark_photos();
  bench::reset_peak_memory();
  const double start = bench::memory_mb("VmRSS:");
  size_t decoded = 0;
  const double cpu_start = process_cpu_ms();
  for (auto _ : state) {
    const RgbImage image = load_image(benchmark_photos(), record);
    decoded = image.pixels.size();
  }
  state.counters["cpu_ms"] = (process_cpu_ms() - cpu_start) / state.iterations();
  state.counters["peak_MB"] = bench::memory_mb("VmHWM:") - start;
  state.counters["decoded_MB"] = decoded / 1e6;
}
BENCHMARK_CAPTURE(BM_Decode, jpeg_24mp, "photo.jpg")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Decode, dng_24mp, "frame.dng")->Unit(benchmark::kMillisecond)->UseRealTime();

// Every piece of evidence of the photo `record` names, the decoded image released before it
// returns. Returns the evidence's size in bytes; `decoded` is the decoded image's.
size_t make_evidence(const InventoryRecord& record, const std::vector<RegionEntry>& regions,
                     size_t& decoded) {
  std::string overview, thumbnail;
  std::vector<NativeCrop> crops;
  {
    const RgbImage image = load_image(benchmark_photos(), record);
    decoded = image.pixels.size();
    // As a review makes them: the thumbnail from the overview's pixels.
    const RgbImage shrunk =
        overview_image(image, overview_size(image.width, image.height, OVERVIEW_EDGE));
    overview = jpeg(shrunk, OVERVIEW_QUALITY);
    thumbnail = make_overview(shrunk, overview_size(image.width, image.height, 480));
    crops = native_crops(image, regions);
  }
  size_t evidence = overview.size() + thumbnail.size();
  for (const NativeCrop& crop : crops) evidence += crop.bytes.size();
  return evidence;
}

void BM_Evidence(benchmark::State& state, const char* name) {
  const InventoryRecord record = record_of(name);
  const std::vector<RegionEntry> regions = three_regions();
  benchmark_photos();
  bench::reset_peak_memory();
  const double start = bench::memory_mb("VmRSS:");
  size_t decoded = 0, evidence = 0;
  const double cpu_start = process_cpu_ms();
  for (auto _ : state) evidence = make_evidence(record, regions, decoded);
  state.counters["cpu_ms"] = (process_cpu_ms() - cpu_start) / state.iterations();
  state.counters["peak_MB"] = bench::memory_mb("VmHWM:") - start;
  state.counters["decoded_MB"] = decoded / 1e6;
  state.counters["peak_per_decoded"] = (bench::memory_mb("VmHWM:") - start) * 1e6 / decoded;
  state.counters["evidence_KB"] = evidence / 1e3;
}
BENCHMARK_CAPTURE(BM_Evidence, jpeg_24mp, "photo.jpg")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Evidence, dng_24mp, "frame.dng")->Unit(benchmark::kMillisecond)->UseRealTime();

// The JPEG's full decode against `djpeg -outfile /dev/null` on the same file, run by turns:
// "vs_djpeg" is our processor time over djpeg's (goal: at most 1.2).
void BM_DecodeAgainstDjpeg(benchmark::State& state) {
  const InventoryRecord record = record_of("photo.jpg");
  const std::vector<std::string> djpeg = {"/usr/bin/djpeg", "-outfile", "/dev/null",
                                          (benchmark_photos() / "photo.jpg").string()};
  if (!child_cpu_ms(djpeg)) {
    state.SkipWithError("/usr/bin/djpeg is missing (libjpeg-turbo-progs): no ratio to djpeg");
    return;
  }
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const double before = process_cpu_ms();
    benchmark::DoNotOptimize(load_image(benchmark_photos(), record));
    ours += process_cpu_ms() - before;
    peer += child_cpu_ms(djpeg).value_or(0);
  }
  state.counters["cpu_ms"] = ours / state.iterations();
  state.counters["djpeg_cpu_ms"] = peer / state.iterations();
  state.counters["vs_djpeg"] = ours / peer;
}
BENCHMARK(BM_DecodeAgainstDjpeg)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The JPEG's evidence against the Pillow script's on the same file, run by turns. The script's
// time for one photo is that of a run over two photos less that of a run over one, so Python's
// start-up is not counted against it. "pillow_vs_ours" is the Pillow peer's processor time
// over ours (goal: at least 3).
void BM_EvidenceAgainstPillow(benchmark::State& state) {
  const InventoryRecord record = record_of("photo.jpg");
  const std::vector<RegionEntry> regions = three_regions();
  const fs::path script =
      testing_support::fixtures().parent_path() / "bench" / "pillow_evidence.py";
  auto pillow = [&](int photos) {
    return child_cpu_ms({"/usr/bin/python3", script.string(),
                         (benchmark_photos() / "photo.jpg").string(), std::to_string(photos)});
  };
  if (testing_support::fixtures().empty() || !fs::exists(script) ||
      !child_cpu_ms({"/usr/bin/python3", "-c", "import PIL"})) {
    state.SkipWithError(
        "the Pillow peer needs ../shared/bench/pillow_evidence.py and /usr/bin/python3 with "
        "python3-pil: no ratio to Pillow");
    return;
  }
  // The photos are made, and libvips has set up every operation once, before the first timing:
  // the peer's interpreter start and first imports are not counted either.
  size_t decoded = 0;
  make_evidence(record, regions, decoded);
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const double before = process_cpu_ms();
    make_evidence(record, regions, decoded);
    ours += process_cpu_ms() - before;
    peer += pillow(2).value_or(0) - pillow(1).value_or(0);
  }
  state.counters["cpu_ms"] = ours / state.iterations();
  state.counters["pillow_cpu_ms"] = peer / state.iterations();
  state.counters["pillow_vs_ours"] = peer / ours;
}
BENCHMARK(BM_EvidenceAgainstPillow)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// A photo's 480-pixel thumbnail as the workbench makes it (`reduced`: load_reduced, DCT scaling
// or the embedded preview) against the full decode it replaced.
void BM_Thumbnail(benchmark::State& state, const char* name, bool reduced) {
  const InventoryRecord record = record_of(name);
  const fs::path file = benchmark_photos() / name;
  bench::reset_peak_memory();
  const double start = bench::memory_mb("VmRSS:");
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (reduced) {
      const ReducedImage image = load_reduced(fd, record, 480);
      benchmark::DoNotOptimize(
          make_overview(image.image, overview_size(image.full.width, image.full.height, 480)));
    } else {
      benchmark::DoNotOptimize(make_overview(load_image(fd, record), 480));
    }
    ::close(fd);
  }
  state.counters["peak_MB"] = bench::memory_mb("VmHWM:") - start;
}
BENCHMARK_CAPTURE(BM_Thumbnail, jpeg_24mp_full_decode, "photo.jpg", false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Thumbnail, jpeg_24mp_shrink_on_load, "photo.jpg", true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Thumbnail, dng_24mp_full_decode, "frame.dng", false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Thumbnail, dng_24mp_embedded_preview, "frame.dng", true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The steps after decoding, on one decoded photo.
void BM_Step(benchmark::State& state, int step) {
  const RgbImage image = load_image(benchmark_photos(), record_of("photo.jpg"));
  const std::vector<RegionEntry> regions = three_regions();
  for (auto _ : state) {
    if (step == 0) benchmark::DoNotOptimize(make_overview(image));
    if (step == 1) benchmark::DoNotOptimize(make_overview(image, 480));
    if (step == 2) benchmark::DoNotOptimize(native_crops(image, regions));
  }
}
BENCHMARK_CAPTURE(BM_Step, overview_1600, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Step, thumbnail_480, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Step, three_crops, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantrel
