// Reviews end to end: 100 generated 24-megapixel JPEGs scanned, queued and reviewed by the
// review workers against the real local review service. Reports photos per minute, how a
// photo's time splits between local preparation and waiting on the service, and the process's
// peak resident memory from the end of the photos' generation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_memory.h"
#include "bench/processor_time.h"
#include "companion/account/cloud.h"
#include "companion/catalog/queue.h"
#include "companion/catalog/store.h"
#include "companion/protocol/processing.h"
#include "companion/review/review_process.h"
#include "companion/review/reviewer.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_folder.h"
#include "vantrel/crops.h"
#include "vantrel/decode.h"
#include "vantrel/inventory.h"
#include "vantrel/jpeg.h"
#include "vantrel/overview.h"
#include "vantrel/regions.h"
#include "vantrel/vips_runtime.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int PHOTOS = 100;
constexpr int WIDTH = 6000;
constexpr int HEIGHT = 4000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes PHOTOS different 6000 x 4000 JPEGs into `folder`. libvips makes each in strips, so
// this takes little memory; the peak is measured from after it anyway.
void generate_photos(const fs::path& folder) {
  vips::VImage base =
      vips::VImage::gaussnoise(WIDTH, HEIGHT, vips::VImage::option()->set("sigma", 40.0));
  vips::VImage bands = base.bandjoin({base.rot180(), base.flip(VIPS_DIRECTION_HORIZONTAL)});
  for (int i = 0; i < PHOTOS; ++i) {
    // A gradient that differs per photo keeps every file distinct.
    vips::VImage ramp = vips::VImage::xyz(WIDTH, HEIGHT)[0] * (0.01 + i * 0.0003);
    vips::VImage photo = (bands + ramp).cast(VIPS_FORMAT_UCHAR);
    photo.jpegsave((folder / ("photo-" + std::to_string(1000 + i) + ".jpg")).c_str(),
                   vips::VImage::option()->set("Q", 90));
  }
}

// Seconds the local preparation of the first stage takes for one photo on one thread.
double preparation_seconds(const fs::path& root, const companion::PhotoRow& row) {
  auto start = Clock::now();
  vantrel::RgbImage image = vantrel::load_image(root, row.photo.get<vantrel::InventoryRecord>());
  const vantrel::RgbImage shrunk =
      vantrel::overview_image(image, vantrel::overview_size(image.width, image.height, 1600));
  benchmark::DoNotOptimize(vantrel::jpeg(shrunk, vantrel::OVERVIEW_QUALITY));
  benchmark::DoNotOptimize(
      vantrel::make_overview(shrunk, vantrel::overview_size(image.width, image.height, 480)));
  auto crops = vantrel::native_crops(image, vantrel::choose_regions(image).subjects);
  benchmark::DoNotOptimize(crops);
  return seconds_since(start);
}

void BM_ReviewEndToEnd(benchmark::State& state) {
  testing_support::TempFolder temp;
  fs::path folder = temp / "photos";
  fs::create_directory(folder);
  vantrel::start_vips();
  generate_photos(folder);
  bench::reset_peak_memory();

  testing_support::ServiceProcess service;
  companion::Store store(temp / "workspace");
  std::string library = store.add_folder(folder)["id"];
  companion::Cloud cloud(service.origin());
  companion::Json pairing = cloud.pair();
  service.confirm(pairing["user_code"]);
  cloud.finish_pair(pairing["pair_id"], pairing["device_code"]);

  std::vector<companion::PhotoRow> photos = store.photos(library);
  double preparation = 0;
  for (int i = 0; i < 3; ++i) preparation += preparation_seconds(folder, photos[i]) / 3;

  for (auto _ : state) {
    companion::PricingTerms terms{"standard", 2, 2};
    std::string snapshot = companion::queue_plan(store, photos, terms)["snapshot"];
    companion::enqueue(store, photos, terms, snapshot);

    std::mutex mutex;
    double photo_seconds = 0;
    std::atomic<int> done = 0;
    companion::Reviewer reviewer(
        store, cloud,
        {.workers = 2,
         .prep_workers = 2,
         .work = [&](companion::ReviewPool& pool, const companion::PhotoRow& row, int worker) {
           auto start = Clock::now();
           companion::process(pool, row, worker);
           std::scoped_lock hold(mutex);
           photo_seconds += seconds_since(start);
           ++done;
         }});
    const double own_start = bench::processor_seconds(RUSAGE_SELF);
    const double service_start = bench::processor_seconds_of(service.pid());
    auto start = Clock::now();
    reviewer.resume();
    while (done < PHOTOS && seconds_since(start) < 3600) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    const double photos_done = std::max(1, done.load());
    // Processor time, unlike wall time, stays comparable while other work shares the cores.
    state.counters["companion_cpu_seconds_per_photo"] =
        (bench::processor_seconds(RUSAGE_SELF) - own_start) / photos_done;
    state.counters["service_cpu_seconds_per_photo"] =
        (bench::processor_seconds_of(service.pid()) - service_start) / photos_done;
    double per_photo = photo_seconds / std::max(1, done.load());
    state.counters["photos_per_minute"] = done * 60.0 / elapsed;
    state.counters["seconds_per_photo"] = per_photo;
    state.counters["preparation_seconds"] = preparation;
    state.counters["waiting_seconds"] = std::max(0.0, per_photo - preparation);
    state.counters["errors"] = static_cast<double>(store.photos(library, "error").size());
    // A photo whose first crops show too few step edges also takes the locate round trip (and
    // the assess one, with a second decode, when regions are found); only the first stage's
    // preparation is counted above.
    state.counters["service_calls_per_photo"] =
        service.calls("POST /api/companion/review") / double(std::max(1, done.load()));
  }
  state.counters["peak_MB"] = bench::memory_mb("VmHWM:");
}

BENCHMARK(BM_ReviewEndToEnd)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
