/*
 * Draws synthetic pictures and files them in an empty catalog with ready-made review results. Each
 * example becomes an SVG text, which libvips renders, blurs, labels and saves as a JPEG.
 * `create_demo` draws them all first, lets the store scan the folder, and then matches rows to
 * examples by relative path, because the ids exist only after the scan. The focus label ties the
 * parts together: it picks the blur radius, the reason and the blur type.
 */
#include "companion/samples/sample_library.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <sstream>
#include <stdexcept>

#include "companion/catalog/photo_status.h"
#include "companion/core/clock.h"
#include "vantrel/errors.h"
#include "vantrel/vips_runtime.h"

namespace companion {

namespace {

constexpr int WIDTH = 1200;
constexpr int HEIGHT = 800;
constexpr int JPEG_QUALITY = 91;
constexpr const char* LABEL = "SAMPLE IMAGE - ILLUSTRATION";

struct Rgb {
  int r, g, b;
};

std::string fill(Rgb colour) {
  std::ostringstream out;
  out << "rgb(" << colour.r << ',' << colour.g << ',' << colour.b << ')';
  return out.str();
}

// Coordinates name pixels, so a vertex or a line end sits at its pixel's centre and a box of
// inclusive corners covers both end pixels.
std::string point(int x, int y) {
  std::ostringstream out;
  out << x + 0.5 << ',' << y + 0.5;
  return out.str();
}

std::string polygon(std::initializer_list<std::pair<int, int>> points, Rgb colour) {
  std::string list;
  for (const auto& [x, y] : points) list += (list.empty() ? "" : " ") + point(x, y);
  return "<polygon points=\"" + list + "\" fill=\"" + fill(colour) + "\"/>";
}

// The corners are inclusive pixels, hence the + 1 in the centre and the radii. The corners 750, 80
// and 925, 255 give the centre 838, 168 and both radii 88, a circle.
std::string ellipse(int x0, int y0, int x1, int y1, Rgb colour) {
  std::ostringstream out;
  out << "<ellipse cx=\"" << (x0 + x1 + 1) / 2.0 << "\" cy=\"" << (y0 + y1 + 1) / 2.0 << "\" rx=\""
      << (x1 - x0 + 1) / 2.0 << "\" ry=\"" << (y1 - y0 + 1) / 2.0 << "\" fill=\"" << fill(colour)
      << "\"/>";
  return out.str();
}

std::string line(int x0, int y0, int x1, int y1, Rgb colour, int width) {
  std::ostringstream out;
  out << "<line x1=\"" << x0 + 0.5 << "\" y1=\"" << y0 + 0.5 << "\" x2=\"" << x1 + 0.5 << "\" y2=\""
      << y1 + 0.5 << "\" stroke=\"" << fill(colour) << "\" stroke-width=\"" << width << "\"/>";
  return out.str();
}

// Fades one colour channel from base + 48 at the top to almost base - 35 at the bottom. Base 58
// gives 106 at y = 0, 64 at y = 400 (64.5 cut) and 23 at y = 799.
int sky_channel(int base, int y) {
  double a = y / static_cast<double>(HEIGHT);
  // Cut to the integer part, toward zero, before clamping.
  return std::clamp(static_cast<int>(base + 48 * (1 - a) - 35 * a), 0, 255);
}

// The scene before blur and label, as an SVG document of the image's size.
std::string scene(const SampleExample& example) {
  // The size is written out here and in each sky row, so it has to change together with WIDTH and
  // HEIGHT.
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1200\" height=\"800\">";
  for (int y = 0; y < HEIGHT; ++y) {
    Rgb row{sky_channel(example.red, y), sky_channel(example.green, y),
            sky_channel(example.blue, y)};
    // One rectangle per pixel row draws the gradient; crispEdges asks for no smoothing, which
    // could blend neighbouring rows.
    svg += "<rect x=\"0\" y=\"" + std::to_string(y) + "\" width=\"1200\" height=\"1\" fill=\"" +
           fill(row) + "\" shape-rendering=\"crispEdges\"/>";
  }
  svg += ellipse(750, 80, 925, 255, {229, 208, 139});
  // The folder in the path chooses the scene: "Coast/" gets this one, any other folder the one
  // below. SVG paints in document order, so later shapes cover earlier ones.
  if (example.relative_path.starts_with("Coast/")) {
    svg += polygon({{0, 430}, {400, 400}, {710, 485}, {1200, 410}, {1200, 800}, {0, 800}},
                   {55, 94, 105});
    svg += polygon({{0, 645}, {450, 550}, {900, 750}, {1200, 740}, {1200, 800}, {0, 800}},
                   {180, 165, 123});
    // Steps of 33 taken modulo 32 move each stroke one pixel further down: x = 0, 33, 66 give y =
    // 510, 511, 512. At x = 1056 the offset is 0 again.
    for (int x = 0; x < WIDTH; x += 33) {
      svg += line(x, 510 + x % 32, x + 90, 510 + x % 32, {101, 143, 146}, 2);
    }
  } else {
    svg += polygon({{430, 800}, {590, 330}, {670, 330}, {900, 800}}, {165, 139, 100});
    for (int x : {25, 170, 320, 940, 1110}) {
      svg += polygon({{x - 20, 800}, {x, 0}, {x + 30, 0}, {x + 50, 800}}, {28, 49, 35});
      svg += ellipse(x - 150, -130, x + 250, 290, {43, 78, 48});
    }
    svg += ellipse(573, 393, 634, 454, {24, 29, 26});
    svg += polygon({{584, 452}, {632, 452}, {655, 563}, {568, 563}}, {191, 74, 48});
    svg += line(596, 552, 572, 665, {34, 43, 39}, 22);
    svg += line(627, 552, 657, 665, {34, 43, 39}, 22);
  }
  return svg + "</svg>";
}

// The radius handed to the Gaussian blur. "sharp", "uncertain" and any unknown label give 0, which
// `draw_sample` takes as no blur at all.
double blur_radius(const std::string& focus) {
  if (focus == "slightly_soft") return 1.4;
  if (focus == "missed_focus") return 5;
  return 0;
}

// A label missing from the map makes `at` throw std::out_of_range, so a new focus label needs a
// sentence here.
std::string example_reason(const std::string& focus) {
  static const std::map<std::string, std::string> reasons = {
      {"sharp", "Example result: the main subject has clear detail."},
      {"slightly_soft",
       "Example result: the main subject is a little soft; check it at your intended display "
       "size."},
      {"missed_focus",
       "Example result: the subject detail is blurred. Compare it with the nearby frames."},
      {"uncertain", "Example result: the scene needs your judgment before choosing a focus label."},
  };
  return reasons.at(focus);
}

std::string example_blur_type(const std::string& focus) {
  // Both "slightly_soft" and "missed_focus" fall through to "defocus", as would any label not
  // named here.
  if (focus == "sharp") return "none";
  if (focus == "uncertain") return "unclear";
  return "defocus";
}

Json example_result(const SampleExample& example, const std::string& assessed_at) {
  return Json{{"focus", example.focus},
              {"blur_type", example_blur_type(example.focus)},
              {"reason", example_reason(example.focus)},
              {"review_reason", ""},
              {"description", example.caption},
              {"keywords", example.keywords},
              {"subjects", Json::array()},
              {"model", "synthetic-demo-no-inference"},
              {"prompt_version", "demo-v1"},
              {"assessed_at", assessed_at},
              {"demo", true}};
}

// A new folder only this user can enter, under the system's temporary location.
std::filesystem::path private_sample_folder() {
  // mkdtemp needs the six trailing X characters and overwrites them in place, so after success
  // this string holds the real folder name.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "Ombriel sample photos XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw vantrel::os_error(errno, pattern);
  }
  // The temporary location may itself be reached through a symbolic link; the catalog is given the
  // resolved path.
  return std::filesystem::canonical(pattern);
}

}  // namespace

// Built once on the first call and shared from then on, so references into the list stay valid.
// The folder part of a path also selects the scene, and the focus label must be one that
// `example_reason` knows.
const std::vector<SampleExample>& sample_examples() {
  static const std::vector<SampleExample> examples = {
      {"Ride day/01-red-jacket.jpg",
       "sharp",
       "A rider in a red jacket follows the trail through a stand of tall trees.",
       {"rider", "red jacket", "trail", "trees", "afternoon", "outdoors"},
       58,
       78,
       55},
      {"Ride day/02-sunlight.jpg",
       "slightly_soft",
       "Warm afternoon light falls across a winding trail and a distant rider.",
       {"trail", "golden light", "rider", "woodland", "backlight"},
       115,
       102,
       63},
      {"Ride day/03-forest-turn.jpg",
       "missed_focus",
       "A rider rounds a bend between dark tree trunks and bright green ferns.",
       {"rider", "forest", "ferns", "green", "turn", "motion"},
       39,
       73,
       58},
      {"Coast/04-blue-hour.jpg",
       "sharp",
       "A calm stretch of coast sits under layers of blue evening sky.",
       {"coast", "blue hour", "water", "shoreline", "evening"},
       56,
       91,
       127},
      {"Coast/05-sunset.jpg",
       "uncertain",
       "The last sunlight reaches the water behind a low, dark headland.",
       {"sunset", "coast", "headland", "water", "silhouette"},
       105,
       66,
       66},
      {"Ride day/06-last-lap.jpg",
       "sharp",
       "A lone rider crosses a clearing with the forest rising behind them.",
       {"rider", "clearing", "forest", "helmet", "trail"},
       78,
       99,
       62},
      {"Coast/07-dunes.jpg",
       "slightly_soft",
       "Grass and low dunes catch warm light above the shoreline.",
       {"dunes", "grass", "sand", "coast", "warm light"},
       144,
       127,
       83},
      {"Ride day/08-the-way-home.jpg",
       "sharp",
       "A sunlit path curves through the trees at the end of the day.",
       {"path", "sunlight", "trees", "afternoon", "woodland"},
       74,
       97,
       70},
  };
  return examples;
}

void draw_sample(const SampleExample& example, const std::filesystem::path& root) {
  // libvips has to be running before the first image operation below.
  vantrel::start_vips();
  std::string svg = scene(example);
  // The blob is counted by reference. The loader holds its own reference for as long as it needs
  // the data, so the one taken here is given back on both paths, after success and before the
  // rethrow.
  VipsBlob* blob = vips_blob_copy(svg.data(), svg.size());
  vips::VImage image;
  try {
    // Flattening removes the transparency channel, which leaves the three bands that the
    // three-part colours below are meant for.
    image = vips::VImage::svgload_buffer(blob).flatten().cast(VIPS_FORMAT_UCHAR);
  } catch (...) {
    vips_area_unref(VIPS_AREA(blob));
    throw;
  }
  vips_area_unref(VIPS_AREA(blob));
  if (double radius = blur_radius(example.focus); radius > 0) image = image.gaussblur(radius);
  // The draw calls below change pixels in place, so the lazy pipeline, blur included, is first
  // computed into memory that belongs to this image alone.
  image = image.copy_memory();
  // Left, top, width and height of the label's box: the inclusive corners 28, 28 and 298, 63 make
  // it 271 by 36 pixels.
  image.draw_rect({21, 30, 17}, 28, 28, 298 - 28 + 1, 63 - 28 + 1,
                  vips::VImage::option()->set("fill", true));
  // The rendered text serves as a mask: the light colour is blended in where the letters are, so
  // their smooth edges mix with the box behind.
  image.draw_mask({222, 235, 192}, vips::VImage::text(LABEL), 39, 39);
  std::filesystem::path target = root / example.relative_path;
  std::filesystem::create_directories(target.parent_path());
  image.jpegsave(target.c_str(), vips::VImage::option()->set("Q", JPEG_QUALITY));
}

void create_demo(Store& store) {
  if (!store.libraries().empty()) return;
  std::filesystem::path root = private_sample_folder();
  for (const SampleExample& example : sample_examples()) draw_sample(example, root);
  OrderedJson library = store.add_folder(root);
  std::map<std::string, std::string> ids;
  for (const PhotoRow& row : store.photos(library["id"].get<std::string>())) {
    ids[row.relative_path] = row.id;
  }
  // Taken once, so that all the examples carry the same assessment time.
  const std::string assessed_at = now();
  for (const SampleExample& example : sample_examples()) {
    auto found = ids.find(example.relative_path);
    Json result = example_result(example, assessed_at);
    Json fields{{"result", result},
                {"first_result", result},
                {"status", status_name(PhotoStatus::kComplete)}};
    // Either the scan produced no row for this path or the store refused the update. Examples
    // handled before this one keep their results, and the event below is not written.
    if (found == ids.end() || !store.update(found->second, fields, PhotoStatus::kReady)) {
      throw std::runtime_error("The sample photo could not be registered: " +
                               example.relative_path);
    }
  }
  store.event("sample_library_created",
              {{"root", root.string()}, {"photos", sample_examples().size()}, {"paid_calls", 0}});
}

}  // namespace companion
