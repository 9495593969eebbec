#include "vantrel/jpeg_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>

#include "vantrel/orientation.h"

namespace vantrel {

// Everything libjpeg works on, kept in one block that its callbacks find through client_data.
// Only trivially destructible members: libjpeg leaves a failing call by longjmp, which must
// never skip a destructor.
struct JpegReader::State {
  jpeg_decompress_struct decompress;
  jpeg_error_mgr errors;
  std::jmp_buf failed;
  jpeg_source_mgr source;
  // The bytes come from `data` when it is set, else from `fd`; `offset` is the next byte to read.
  const JOCTET* data = nullptr;
  size_t size = 0;
  int fd = -1;
  off_t offset = 0;
  // Set once the header is read, for a frame coded in one scan: then the end of the file may
  // stand for the end marker (see next_bytes).
  bool end_may_close = false;
  Sha256* digest = nullptr;  // fed every byte read from the file, when set
  bool created = false;
  bool usable = false;
  int orientation = 1;
  JOCTET buffer[1 << 16];
};

namespace {

using State = JpegReader::State;

// Decoded rows are handed over this many at a time.
constexpr int kStripRows = 16;

State* state_of(j_common_ptr common) { return static_cast<State*>(common->client_data); }

[[noreturn]] void give_up(j_common_ptr common) { std::longjmp(state_of(common)->failed, 1); }

// A warning means damaged or doubtful data; whether that fails the photo is the other
// decoder's call, so the decode stops here.
void on_message(j_common_ptr common, int level) {
  if (level < 0) give_up(common);
}

void keep_quiet(j_common_ptr) {}

void start_source(j_decompress_ptr) {}

// Feeds libjpeg the next bytes. At the end of the file, only a frame coded in one scan is
// given an end marker: libjpeg then warns, and the decode stops, if the frame still needs any
// data, so a file that lacks nothing but its final two bytes decodes whole. A frame of several
// scans cannot tell a missing scan from a missing marker, so its end fails.
boolean next_bytes(j_decompress_ptr decompress) {
  static const JOCTET kEndMarker[2] = {0xFF, JPEG_EOI};
  State* state = state_of(reinterpret_cast<j_common_ptr>(decompress));
  jpeg_source_mgr& source = *decompress->src;
  ssize_t got = 0;
  if (state->data) {
    const size_t at = std::min(state->size, static_cast<size_t>(state->offset));
    got = static_cast<ssize_t>(state->size - at);
    source.next_input_byte = state->data + at;
  } else {
    do {
      got = ::pread(state->fd, state->buffer, sizeof state->buffer, state->offset);
    } while (got < 0 && errno == EINTR);
    source.next_input_byte = state->buffer;
  }
  if (got <= 0) {
    if (got < 0 || !state->end_may_close) ERREXIT(decompress, JERR_INPUT_EOF);
    source.next_input_byte = kEndMarker;
    got = sizeof kEndMarker;
  } else {
    state->offset += got;
    if (state->digest) state->digest->update(source.next_input_byte, static_cast<size_t>(got));
  }
  source.bytes_in_buffer = static_cast<size_t>(got);
  return TRUE;
}

void skip_bytes(j_decompress_ptr decompress, long count) {
  if (count <= 0) return;
  jpeg_source_mgr& source = *decompress->src;
  State* state = state_of(reinterpret_cast<j_common_ptr>(decompress));
  // Skipped bytes are read all the same when they are hashed: the digest covers every byte.
  while (state->digest && static_cast<size_t>(count) > source.bytes_in_buffer) {
    count -= static_cast<long>(source.bytes_in_buffer);
    source.bytes_in_buffer = 0;
    next_bytes(decompress);
  }
  if (static_cast<size_t>(count) <= source.bytes_in_buffer) {
    source.next_input_byte += count;
    source.bytes_in_buffer -= static_cast<size_t>(count);
    return;
  }
  state->offset += count - static_cast<long>(source.bytes_in_buffer);
  source.bytes_in_buffer = 0;
}

void end_source(j_decompress_ptr) {}

unsigned read_u16(const JOCTET* p, bool big_endian) {
  return big_endian ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0];
}

unsigned long read_u32(const JOCTET* p, bool big_endian) {
  return big_endian ? (read_u16(p, true) << 16) | read_u16(p + 2, true)
                    : (read_u16(p + 2, false) << 16) | read_u16(p, false);
}

const JOCTET kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};

// The Orientation entry of the first IFD of an Exif segment (after its "Exif\0\0"); 1 when
// there is none or it is outside 1..8.
int orientation_in_exif(const JOCTET* tiff, size_t size) {
  if (size < 8) return 1;
  const bool big_endian = tiff[0] == 'M' && tiff[1] == 'M';
  if (!big_endian && !(tiff[0] == 'I' && tiff[1] == 'I')) return 1;
  if (read_u16(tiff + 2, big_endian) != 42) return 1;
  const unsigned long ifd = read_u32(tiff + 4, big_endian);
  if (ifd > size - 2) return 1;
  const unsigned entries = read_u16(tiff + ifd, big_endian);
  for (unsigned i = 0; i < entries; ++i) {
    const size_t at = ifd + 2 + 12 * static_cast<size_t>(i);
    if (at + 12 > size) return 1;
    const JOCTET* entry = tiff + at;
    if (read_u16(entry, big_endian) != 0x0112) continue;
    const unsigned type = read_u16(entry + 2, big_endian);
    unsigned long value = 0;
    if (type == 3) {
      value = read_u16(entry + 8, big_endian);
    } else if (type == 4) {
      value = read_u32(entry + 8, big_endian);
    }
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

// The first APP1 segment that holds Exif ("Exif\0\0" and a TIFF block); null when none does.
jpeg_saved_marker_ptr exif_marker(const jpeg_decompress_struct& decompress) {
  for (jpeg_saved_marker_ptr marker = decompress.marker_list; marker; marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 1 && marker->data_length >= sizeof kExifHeader &&
        std::memcmp(marker->data, kExifHeader, sizeof kExifHeader) == 0) {
      return marker;
    }
  }
  return nullptr;
}

// The functions below run libjpeg under setjmp. They hold nothing with a destructor and
// return false when libjpeg gave up.

bool read_header(State* state, const uint8_t* data, size_t size) {
  jpeg_decompress_struct& decompress = state->decompress;
  decompress.err = jpeg_std_error(&state->errors);
  state->errors.error_exit = give_up;
  state->errors.emit_message = on_message;
  state->errors.output_message = keep_quiet;
  decompress.client_data = state;
  if (setjmp(state->failed)) return false;
  jpeg_create_decompress(&decompress);
  state->created = true;
  state->data = data;
  state->size = size;
  state->source.init_source = start_source;
  state->source.fill_input_buffer = next_bytes;
  state->source.skip_input_data = skip_bytes;
  state->source.resync_to_restart = jpeg_resync_to_restart;
  state->source.term_source = end_source;
  state->source.bytes_in_buffer = 0;
  state->source.next_input_byte = nullptr;
  decompress.src = &state->source;
  jpeg_save_markers(&decompress, JPEG_APP0 + 1, 0xFFFF);
  if (jpeg_read_header(&decompress, TRUE) != JPEG_HEADER_OK) return false;
  if (const jpeg_saved_marker_ptr marker = exif_marker(decompress)) {
    state->orientation = orientation_in_exif(marker->data + sizeof kExifHeader,
                                             marker->data_length - sizeof kExifHeader);
  }
  state->end_may_close = !jpeg_has_multiple_scans(&decompress);
  const bool grey = decompress.num_components == 1 && decompress.jpeg_color_space == JCS_GRAYSCALE;
  const bool colour = decompress.num_components == 3 && (decompress.jpeg_color_space == JCS_YCbCr ||
                                                         decompress.jpeg_color_space == JCS_RGB);
  return decompress.data_precision == 8 && (grey || colour);
}

bool start_decoding(State* state, int shrink) {
  if (setjmp(state->failed)) return false;
  jpeg_decompress_struct& decompress = state->decompress;
  decompress.out_color_space = JCS_RGB;
  decompress.scale_num = 1;
  decompress.scale_denom = static_cast<unsigned>(shrink);
  jpeg_start_decompress(&decompress);
  return decompress.output_components == 3;
}

// Reads every row into `dest` where `placement` puts it: straight into place when the rows keep
// their direction, else through `strip` (kStripRows rows).
bool read_rows(State* state, const Placement* placement, uint8_t* dest, uint8_t* strip) {
  if (setjmp(state->failed)) return false;
  jpeg_decompress_struct& decompress = state->decompress;
  const int width = static_cast<int>(decompress.output_width);
  const int height = static_cast<int>(decompress.output_height);
  const bool direct = placement->step_x == 3;
  JSAMPROW rows[kStripRows];
  while (static_cast<int>(decompress.output_scanline) < height) {
    const int first = static_cast<int>(decompress.output_scanline);
    const int count = std::min(kStripRows, height - first);
    for (int i = 0; i < count; ++i) {
      rows[i] = direct ? dest + placement->base + (first + i) * placement->step_y
                       : strip + static_cast<size_t>(i) * width * 3;
    }
    for (int got = 0; got < count;) {
      const JDIMENSION read = jpeg_read_scanlines(&decompress, rows + got, count - got);
      if (read == 0) return false;
      got += static_cast<int>(read);
    }
    if (!direct) place_rows(*placement, width, first, rows, count, dest);
  }
  jpeg_finish_decompress(&decompress);
  return true;
}

// Feeds the digest the file after what libjpeg had read (a camera's second image behind the
// first one's end, for one); the rest of its buffer was hashed when it was filled. False on a
// read failure.
bool hash_rest(State* state) {
  for (;;) {
    const ssize_t got = ::pread(state->fd, state->buffer, sizeof state->buffer, state->offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    state->offset += got;
    state->digest->update(state->buffer, static_cast<size_t>(got));
  }
}

}  // namespace

// State is made without zero-filling its read buffer, which every read overwrites.
JpegReader::JpegReader(int fd, Sha256* digest) : state_(new State) {
  state_->fd = fd;
  state_->digest = digest;
  state_->usable = read_header(state_.get(), nullptr, 0);
}

JpegReader::JpegReader(const uint8_t* data, size_t size) : state_(new State) {
  // A null `data` reads the descriptor -1, which fails like any unreadable file.
  state_->usable = read_header(state_.get(), data, size);
}

JpegReader::~JpegReader() {
  if (state_->created) jpeg_destroy_decompress(&state_->decompress);
}

bool JpegReader::usable() const { return state_->usable; }
int JpegReader::width() const { return static_cast<int>(state_->decompress.image_width); }
int JpegReader::height() const { return static_cast<int>(state_->decompress.image_height); }
int JpegReader::exif_orientation() const { return state_->orientation; }

std::optional<RgbImage> JpegReader::decode(int shrink, int orientation) {
  if (!state_->usable) return std::nullopt;
  state_->usable = false;
  if (!start_decoding(state_.get(), shrink)) return std::nullopt;
  const int width = static_cast<int>(state_->decompress.output_width);
  const int height = static_cast<int>(state_->decompress.output_height);
  const Placement placement = placement_for(orientation, width, height);
  RgbImage image{placement.width, placement.height, {}};
  image.pixels.resize(static_cast<size_t>(width) * height * 3);
  PixelBytes strip;
  if (placement.step_x != 3) strip.resize(static_cast<size_t>(kStripRows) * width * 3);
  if (!read_rows(state_.get(), &placement, image.pixels.data(), strip.data())) {
    return std::nullopt;
  }
  if (state_->digest && !hash_rest(state_.get())) return std::nullopt;
  return image;
}

}  // namespace vantrel
