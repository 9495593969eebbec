#include "vantrel/decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <vips/vips8>

#include "vantrel/errors.h"
#include "vantrel/inventory.h"
#include "vantrel/jpeg_reader.h"
#include "vantrel/orientation.h"
#include "vantrel/paths.h"
#include "vantrel/vips_runtime.h"

#ifdef VANTREL_HAVE_LIBRAW
#include <libraw/libraw.h>
#endif

namespace vantrel {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

const char kTooLarge[] = "This service currently supports photos up to 65 megapixels.";

// A decode failure of a known kind, turned into the photographer's message by load_image.
struct DecodeFailure {
  std::string kind;
  std::string detail;
};

// The EXIF orientation of a loaded image; 1 when it has none or an invalid one.
int orientation_of(const VImage& image) {
  VipsImage* raw = image.get_image();
  int value = 1;
  if (vips_image_get_typeof(raw, VIPS_META_ORIENTATION) == 0 ||
      vips_image_get_int(raw, VIPS_META_ORIENTATION, &value) != 0 || value < 1 || value > 8) {
    return 1;
  }
  return value;
}

// Pulls the 8-bit RGB pipeline `rgb` through in top-to-bottom strips (the loader reads
// sequentially, so nothing but a few strips is ever buffered) and places every pixel straight
// into its oriented position: the full image exists once, in the result. The strips are pulled
// on this thread, upright photos too: pulled by libvips' worker threads, a PNG whose data stream
// is damaged partway was sometimes refused and sometimes returned as decoded, depending on which
// thread met the damage first.
RgbImage oriented_pixels(const VImage& rgb, int orientation) {
  const int width = rgb.width(), height = rgb.height();
  const Placement placement = placement_for(orientation, width, height);
  RgbImage out{placement.width, placement.height, {}};
  out.pixels.resize(static_cast<size_t>(width) * height * 3);

  vips::VRegion region = vips::VRegion::new_from_image(rgb);
  constexpr int kStrip = 64;
  const uint8_t* rows[kStrip];
  for (int top = 0; top < height; top += kStrip) {
    const int count = std::min(kStrip, height - top);
    region.prepare(0, top, width, count);
    for (int i = 0; i < count; ++i) {
      rows[i] = reinterpret_cast<const uint8_t*>(VIPS_REGION_ADDR(region.get_region(), 0, top + i));
    }
    place_rows(placement, width, top, rows, count, out.pixels.data());
  }
  return out;
}

// The whole content of the open file `fd`, read from its start. Throws DecodeFailure on a read
// error.
std::string read_whole(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) throw DecodeFailure{"OSError", std::strerror(errno)};
  std::string bytes;
  bytes.reserve(static_cast<size_t>(std::max<off_t>(info.st_size, 0)));
  char chunk[1 << 16];
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, chunk, sizeof chunk, offset);
    if (got == 0) return bytes;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw DecodeFailure{"OSError", std::strerror(errno)};
    }
    bytes.append(chunk, static_cast<size_t>(got));
    offset += got;
  }
}

bool starts_with_bmp_signature(int fd) {
  char magic[2] = {0, 0};
  return ::pread(fd, magic, 2, 0) == 2 && magic[0] == 'B' && magic[1] == 'M';
}

// Oriented size of a stored width x height frame under EXIF `orientation`.
Size oriented_size(int width, int height, int orientation) {
  return orientation >= 5 ? Size{height, width} : Size{width, height};
}

// The largest DCT scale-down (1, 2, 4 or 8) of a stored width x height JPEG that still leaves
// at least the overview with edge `max_edge` of its oriented frame on both sides. The decoder
// rounds a scaled side up.
int dct_shrink(int width, int height, int orientation, int max_edge) {
  const Size oriented = oriented_size(width, height, orientation);
  const Size wanted = overview_size(oriented.width, oriented.height, max_edge);
  const Size stored = oriented_size(wanted.width, wanted.height, orientation);
  int shrink = 1;
  while (shrink < 8 && (width + 2 * shrink - 1) / (2 * shrink) >= stored.width &&
         (height + 2 * shrink - 1) / (2 * shrink) >= stored.height) {
    shrink *= 2;
  }
  return shrink;
}

vips::VOption* load_options() {
  return VImage::option()
      ->set("access", VIPS_ACCESS_SEQUENTIAL)
      ->set("fail_on", VIPS_FAIL_ON_ERROR);
}

// A raster photo as its decoder opened it; only a JPEG can be decoded at a reduced scale.
struct OpenRaster {
  VImage image;
  bool scalable = false;
};

// Opens the open file `fd` with the decoder for its content, limited to the five raster formats;
// other content (PDF, SVG and the rest that libvips could read) is refused before it is parsed.
// A JPEG is decoded at 1/`shrink` of its size. The file is decoded from `held` when that holds
// it already; a BMP is read whole into it. `held` must outlive the returned image.
OpenRaster open_raster(int fd, std::string& held, int shrink = 1) {
  if (held.empty() && starts_with_bmp_signature(fd)) {
    // No BMP loader reads from a descriptor; the file is small next to its decoded pixels.
    held = read_whole(fd);
  }
  if (held.starts_with("BM")) {
    VipsBlob* blob = vips_blob_new(nullptr, held.data(), held.size());
    struct Unref {
      VipsBlob* blob;
      ~Unref() { vips_area_unref(VIPS_AREA(blob)); }
    } unref{blob};
    return {VImage::magickload_buffer(blob, load_options())};
  }
  if (held.empty() && ::lseek(fd, 0, SEEK_SET) != 0) {
    throw DecodeFailure{"OSError", std::strerror(errno)};
  }
  const vips::VSource source = held.empty()
                                   ? vips::VSource::new_from_descriptor(fd)
                                   : vips::VSource::new_from_memory(held.data(), held.size());
  const bool jpeg = vips_foreign_is_a_source("jpegload_source", source.get_source());
  if (std::optional<VImage> image = load_raster(source, VIPS_FAIL_ON_ERROR, shrink)) {
    return {std::move(*image), jpeg};
  }
  throw DecodeFailure{"UnidentifiedImageError",
                      "the file is not a JPEG, PNG, TIFF, BMP or WebP image"};
}

// The pixels of the opened image `stored` as 8-bit RGB, turned to EXIF `orientation`.
RgbImage rgb_oriented(const VImage& stored, int orientation) {
  VImage rgb = stored.colourspace(VIPS_INTERPRETATION_sRGB);
  if (rgb.bands() > 3) rgb = rgb.extract_band(0, VImage::option()->set("n", 3));
  if (rgb.bands() != 3) {
    throw DecodeFailure{"ValueError", "the image cannot be converted to RGB"};
  }
  if (rgb.format() != VIPS_FORMAT_UCHAR) rgb = rgb.cast(VIPS_FORMAT_UCHAR);
  return oriented_pixels(rgb, orientation);
}

// Asks `admit`, when there is one, for `bytes`.
void ask(const DecodeAdmission& admit, size_t bytes) {
  if (admit) admit(bytes);
}

// The common camera JPEG in `fd` decoded by libjpeg straight into the result, as decode_raster
// would, after asking `admit` for its pixels; nullopt for every file that libvips decodes
// instead: other formats, CMYK and YCCK JPEGs, and any JPEG that libjpeg finds damaged, whose
// failure libvips then reports.
std::optional<ReducedImage> decode_plain_jpeg(int fd, int max_edge, const DecodeAdmission& admit,
                                              Sha256* digest) {
  JpegReader jpeg(fd, digest);
  if (!jpeg.usable()) return std::nullopt;
  const int width = jpeg.width(), height = jpeg.height();
  if (static_cast<long long>(width) * height > MAX_DECODED_PIXELS) {
    throw ImageLoadError(kTooLarge);
  }
  const int orientation = jpeg.exif_orientation();
  const int shrink = max_edge > 0 ? dct_shrink(width, height, orientation, max_edge) : 1;
  // libjpeg rounds a scaled side up.
  ask(admit,
      static_cast<size_t>((width + shrink - 1) / shrink) * ((height + shrink - 1) / shrink) * 3);
  std::optional<RgbImage> image = jpeg.decode(shrink, orientation);
  if (!image) return std::nullopt;
  return ReducedImage{std::move(*image), oriented_size(width, height, orientation)};
}

// Decodes the raster photo in `fd`: in full when `max_edge` is 0, else reduced for an overview
// with that edge (see load_reduced).
ReducedImage decode_raster(int fd, int max_edge, const DecodeAdmission& admit, Sha256* digest) {
  // A JPEG that libjpeg gives up on is decoded again by libvips within what was admitted for it.
  bool admitted = false;
  const DecodeAdmission admit_once = [&](size_t bytes) {
    if (admitted) return;
    ask(admit, bytes);
    admitted = true;
  };
  if (std::optional<ReducedImage> decoded = decode_plain_jpeg(fd, max_edge, admit_once, digest)) {
    return std::move(*decoded);
  }
  start_vips();
  std::string held;
  OpenRaster stored = open_raster(fd, held);
  const int width = stored.image.width(), height = stored.image.height();
  if (static_cast<long long>(width) * height > MAX_DECODED_PIXELS) {
    throw ImageLoadError(kTooLarge);
  }
  const int orientation = orientation_of(stored.image);
  int shrink = 1;
  if (max_edge > 0 && stored.scalable) {
    shrink = dct_shrink(width, height, orientation, max_edge);
    if (shrink > 1) {
      stored = {};  // the header's reader lets go of the file before it is read again
      stored = open_raster(fd, held, shrink);
    }
  }
  if (digest && held.empty()) {
    // The bytes hashed must be the bytes decoded: the file is read once, whole, into memory
    // (its room asked for first) and decoded from there. The header read above only sized it.
    struct stat info;
    if (::fstat(fd, &info) != 0) throw DecodeFailure{"OSError", std::strerror(errno)};
    const int stored_width = stored.image.width(), stored_height = stored.image.height();
    ask(admit_once, static_cast<size_t>(stored_width) * stored_height * 3 +
                        static_cast<size_t>(std::max<off_t>(info.st_size, 0)));
    stored = {};
    held = read_whole(fd);
    stored = open_raster(fd, held, shrink);
    if (stored.image.width() != stored_width || stored.image.height() != stored_height) {
      throw DecodeFailure{"OSError", "the file changed while it was read"};
    }
  }
  ask(admit_once,
      static_cast<size_t>(stored.image.width()) * stored.image.height() * 3 + held.size());
  if (digest) {
    digest->restart();  // it holds the part libjpeg read, if any
    digest->update(held);
  }
  return {rgb_oriented(stored.image, orientation), oriented_size(width, height, orientation)};
}

#ifdef VANTREL_HAVE_LIBRAW

void note_data_error(void* data, const char*, const int offset) {
  auto* first_offset = static_cast<long long*>(data);
  if (*first_offset < 0) *first_offset = offset;
}

void check_libraw(int status) {
  if (status != LIBRAW_SUCCESS) throw DecodeFailure{"LibRawError", libraw_strerror(status)};
}

// The EXIF orientation that turns a stored frame as LibRaw's `flip` (0, 3, 5 or 6, and the
// mirrored 1, 2, 4 and 7 of the same table) does.
int orientation_of_flip(int flip) {
  static constexpr int kOrientation[8] = {1, 2, 4, 3, 5, 8, 6, 7};
  return flip >= 0 && flip < 8 ? kOrientation[flip] : 1;
}

// The RAW's embedded JPEG preview, oriented as the developed frame, when it has the `full`
// frame's proportions (within 1%) and is at least the overview with edge `max_edge` of it;
// decoded at the DCT scale that still suffices. nullopt when there is no such preview or it
// cannot be decoded: the frame is developed from the sensor data then. A plain JPEG preview is
// decoded by libjpeg, any other (or a damaged one, which libvips then refuses) by libvips.
std::optional<RgbImage> embedded_preview(LibRaw& raw, Size full, int max_edge) {
  if (raw.unpack_thumb() != LIBRAW_SUCCESS) return std::nullopt;
  const libraw_thumbnail_t& thumb = raw.imgdata.thumbnail;
  if (thumb.tformat != LIBRAW_THUMBNAIL_JPEG || !thumb.thumb || thumb.tlength == 0) {
    return std::nullopt;
  }
  const int orientation = orientation_of_flip(raw.imgdata.sizes.flip);
  const Size wanted = overview_size(full.width, full.height, max_edge);
  const double aspect = static_cast<double>(full.width) / full.height;
  auto serves = [&](int width, int height) {
    const Size shown = oriented_size(width, height, orientation);
    return static_cast<long long>(width) * height <= MAX_DECODED_PIXELS &&
           shown.width >= wanted.width && shown.height >= wanted.height &&
           std::fabs(static_cast<double>(shown.width) / shown.height - aspect) <= 0.01 * aspect;
  };
  {
    JpegReader jpeg(reinterpret_cast<const uint8_t*>(thumb.thumb), thumb.tlength);
    if (jpeg.usable()) {
      if (!serves(jpeg.width(), jpeg.height())) return std::nullopt;
      const int shrink = dct_shrink(jpeg.width(), jpeg.height(), orientation, max_edge);
      if (std::optional<RgbImage> image = jpeg.decode(shrink, orientation)) return image;
    }
  }
  try {
    start_vips();
    VipsBlob* blob = vips_blob_new(nullptr, thumb.thumb, thumb.tlength);
    struct Unref {
      VipsBlob* blob;
      ~Unref() { vips_area_unref(VIPS_AREA(blob)); }
    } unref{blob};
    VImage stored = VImage::jpegload_buffer(blob, load_options());
    const int width = stored.width(), height = stored.height();
    if (!serves(width, height)) return std::nullopt;
    const int shrink = dct_shrink(width, height, orientation, max_edge);
    if (shrink > 1) {
      stored = VImage::jpegload_buffer(blob, load_options()->set("shrink", shrink));
    }
    return rgb_oriented(stored, orientation);
  } catch (const vips::VError&) {
    vips_error_clear();
    return std::nullopt;
  } catch (const DecodeFailure&) {
    return std::nullopt;
  }
}

// Decodes the RAW photo in `fd`: developed in full when `max_edge` is 0, else reduced for an
// overview with that edge (see load_reduced).
ReducedImage decode_raw(int fd, int max_edge, const DecodeAdmission& admit, Sha256* digest) {
  std::string bytes = read_whole(fd);
  if (digest) digest->update(bytes);
  auto raw = std::make_unique<LibRaw>();
  // LibRaw reports damaged sensor data through this callback and then goes on with garbage;
  // such a frame must not be judged.
  long long corrupt_at = -1;
  raw->set_dataerror_handler(note_data_error, &corrupt_at);
  auto& params = raw->imgdata.params;
  params.half_size = 0;
  params.four_color_rgb = 0;
  params.use_camera_wb = 1;
  params.use_auto_wb = 0;
  params.output_color = 1;
  params.output_bps = 8;
  params.user_qual = 3;
  params.med_passes = 0;
  params.fbdd_noiserd = 0;

  check_libraw(raw->open_buffer(bytes.data(), bytes.size()));
  const auto& sizes = raw->imgdata.sizes;
  if (static_cast<long long>(sizes.width) * sizes.height > MAX_DECODED_PIXELS) {
    throw ImageLoadError(std::string(kTooLarge) +
                         " Export a smaller full-quality JPEG or TIFF for review.");
  }
  // Every camera codec spends far more than 1/8 bit on a sensor pixel; a file below that holds
  // only the header of a frame, and LibRaw would "decode" it into black or noise.
  const auto& raw_size = raw->imgdata.sizes;
  const uintmax_t floor_bytes =
      static_cast<uintmax_t>(raw_size.raw_width) * raw_size.raw_height / 64;
  if (bytes.size() < floor_bytes) {
    throw DecodeFailure{"LibRawDataError", "the file is too small to hold the sensor data of a " +
                                               std::to_string(raw_size.raw_width) + " x " +
                                               std::to_string(raw_size.raw_height) + " frame"};
  }
  // The sensor data (16 bits a photosite), LibRaw's working frame (four 16-bit channels a
  // pixel) and the 8-bit result.
  ask(admit, bytes.size() + static_cast<size_t>(raw_size.raw_width) * raw_size.raw_height * 2 +
                 static_cast<size_t>(sizes.width) * sizes.height * (8 + 3));
  if (max_edge > 0) {
    Size full;
    int colors = 0, bits = 0;
    raw->get_mem_image_format(&full.width, &full.height, &colors, &bits);
    if (std::optional<RgbImage> preview = embedded_preview(*raw, full, max_edge)) {
      return {std::move(*preview), full};
    }
  }
  check_libraw(raw->unpack());
  if (corrupt_at >= 0) {
    throw DecodeFailure{"LibRawDataError",
                        "the sensor data is damaged at byte " + std::to_string(corrupt_at)};
  }
  check_libraw(raw->dcraw_process());
  int width = 0, height = 0, colors = 0, bits = 0;
  raw->get_mem_image_format(&width, &height, &colors, &bits);
  if (colors != 3 || bits != 8 || width <= 0 || height <= 0) {
    throw DecodeFailure{"LibRawError", "the decoder did not produce 8-bit RGB"};
  }
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<size_t>(width) * height * 3);
  check_libraw(raw->copy_mem_image(out.pixels.data(), width * 3, 0));
  return {std::move(out), {width, height}};
}

#else

ReducedImage decode_raw(int, int, const DecodeAdmission&, Sha256*) {
  throw ImageLoadError(
      "RAW decoding needs the LibRaw-based decoder, which this installation does not include. "
      "Export a full-resolution JPEG or TIFF in your photo editor and review that export.");
}

#endif

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  return text;
}

}  // namespace

RgbImage load_image(const fs::path& root, const InventoryRecord& record) {
  const fs::path path = inside_root(root, record.relative_path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw ImageLoadError("Refusing a symlink source: " + record.relative_path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return load_image(fd, record);
}

namespace {

// load_image when `max_edge` is 0, else load_reduced.
ReducedImage decode_primary(int fd, const InventoryRecord& record, int max_edge,
                            const DecodeAdmission& admit, Sha256* digest) {
  if (digest) digest->restart();
  const std::string& relative_path = record.relative_path;
  const std::string extension = folded_extension(fs::path(relative_path).filename().string());
  if (extension_in(UNSUPPORTED_RAW_EXTENSIONS, extension) ||
      extension_in(UNSUPPORTED_IMAGE_EXTENSIONS, extension)) {
    throw ImageLoadError(record.ingest_error ? *record.ingest_error
                                             : "Unsupported photo format: " + extension);
  }
  const bool raw = extension_in(RAW_EXTENSIONS, extension);
  if (!raw && !extension_in(RASTER_EXTENSIONS, extension)) {
    throw ImageLoadError("Unsupported photo extension: " + extension);
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    throw ImageLoadError("Not a regular file: " + relative_path);
  }
  // What the admission throws is the caller's own, not a decode failure.
  std::exception_ptr refused;
  const DecodeAdmission kept_refusal = [&](size_t bytes) {
    try {
      ask(admit, bytes);
    } catch (...) {
      refused = std::current_exception();
      throw;
    }
  };
  DecodeFailure failure;
  try {
    return raw ? decode_raw(fd, max_edge, kept_refusal, digest)
               : decode_raster(fd, max_edge, kept_refusal, digest);
  } catch (const ImageLoadError&) {
    if (refused) std::rethrow_exception(refused);
    throw;
  } catch (const DecodeFailure& error) {
    failure = error;
  } catch (const vips::VError& error) {
    failure = {"VipsError", one_line(error.what())};
    vips_error_clear();
  } catch (const std::bad_alloc&) {
    failure = {"MemoryError", "not enough memory to decode the photo"};
  } catch (...) {
    if (refused) std::rethrow_exception(refused);
    try {
      throw;
    } catch (const std::exception& error) {
      failure = {"Error", one_line(error.what())};
    }
  }
  throw ImageLoadError("Cannot decode " + relative_path + ": " + failure.kind + ": " +
                       failure.detail +
                       ". Check that the file is complete and its camera is supported. If "
                       "necessary export a full-resolution JPEG or TIFF; no focus verdict was "
                       "made.");
}

}  // namespace

RgbImage load_image(int fd, const InventoryRecord& record, const DecodeAdmission& admit,
                    Sha256* digest) {
  return decode_primary(fd, record, 0, admit, digest).image;
}

ReducedImage load_reduced(int fd, const InventoryRecord& record, int max_edge,
                          const DecodeAdmission& admit, Sha256* digest) {
  if (max_edge < 1) throw ValidationError("max_edge must be positive");
  return decode_primary(fd, record, max_edge, admit, digest);
}

}  // namespace vantrel
