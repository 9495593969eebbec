#include "tests/support/dng.h"

#include <array>
#include <cmath>
#include <vector>

namespace testing_support {

namespace {

// A little-endian TIFF directory whose entries must be added in ascending tag order; values that
// do not fit in four bytes go to a data area after the directory.
class TiffWriter {
 public:
  void add(uint16_t tag, uint16_t type, const std::vector<uint8_t>& value, uint32_t count) {
    entries_.push_back({tag, type, count, value});
  }
  void shorts(uint16_t tag, std::vector<uint16_t> values) {
    std::vector<uint8_t> bytes;
    for (uint16_t v : values) bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8)});
    add(tag, 3, bytes, static_cast<uint32_t>(values.size()));
  }
  void longs(uint16_t tag, std::vector<uint32_t> values) {
    std::vector<uint8_t> bytes;
    for (uint32_t v : values) {
      for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    }
    add(tag, 4, bytes, static_cast<uint32_t>(values.size()));
  }
  void bytes(uint16_t tag, std::vector<uint8_t> values) {
    add(tag, 1, values, static_cast<uint32_t>(values.size()));
  }
  void text(uint16_t tag, const std::string& value) {
    std::vector<uint8_t> bytes(value.begin(), value.end());
    bytes.push_back(0);
    add(tag, 2, bytes, static_cast<uint32_t>(bytes.size()));
  }
  // Signed (type 10) or unsigned (type 5) rationals with denominator 10,000.
  void rationals(uint16_t tag, bool is_signed, std::vector<double> values) {
    std::vector<uint8_t> bytes;
    for (double v : values) {
      const int32_t numerator = static_cast<int32_t>(std::lround(v * 10000));
      for (uint32_t part : {static_cast<uint32_t>(numerator), 10000u}) {
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(part >> (8 * i)));
      }
    }
    add(tag, is_signed ? 10 : 5, bytes, static_cast<uint32_t>(values.size()));
  }

  // The bytes of this directory placed at file offset `at`: the directory, its out-of-line
  // values, then `pixels` (padded to an even length); the strip offset tag (273) must have been
  // added with a placeholder and is pointed at the pixels here. `next` is the offset of the
  // next directory, 0 for none.
  std::string block(uint32_t at, const std::string& pixels, uint32_t next) {
    const uint32_t directory_size = 2 + 12 * static_cast<uint32_t>(entries_.size()) + 4;
    uint32_t data_at = at + directory_size;
    std::string data;
    for (const Entry& e : entries_) {
      if (e.value.size() > 4) data_at += static_cast<uint32_t>((e.value.size() + 1) & ~size_t(1));
    }
    const uint32_t pixels_at = data_at;
    std::string out;
    auto put16 = [&](uint16_t v) { out.append({char(v & 0xFF), char(v >> 8)}); };
    auto put32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
    };
    put16(static_cast<uint16_t>(entries_.size()));
    uint32_t next_data = at + directory_size;
    for (Entry& e : entries_) {
      if (e.tag == 273)
        e.value = {uint8_t(pixels_at), uint8_t(pixels_at >> 8), uint8_t(pixels_at >> 16),
                   uint8_t(pixels_at >> 24)};
      put16(e.tag);
      put16(e.type);
      put32(e.count);
      if (e.value.size() <= 4) {
        std::string inline_value(e.value.begin(), e.value.end());
        inline_value.resize(4, '\0');
        out += inline_value;
      } else {
        put32(next_data);
        data.append(e.value.begin(), e.value.end());
        if (e.value.size() % 2) data.push_back('\0');
        next_data += static_cast<uint32_t>((e.value.size() + 1) & ~size_t(1));
      }
    }
    put32(next);
    out += data + pixels;
    if (out.size() % 2) out.push_back('\0');
    return out;
  }

  // The size of block(at, pixels, next) for any `at` and `next`.
  uint32_t block_size(const std::string& pixels) {
    return static_cast<uint32_t>(block(0, pixels, 0).size());
  }

 private:
  struct Entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    std::vector<uint8_t> value;
  };
  std::vector<Entry> entries_;
};

}  // namespace

std::string dng_bytes(const DngSpec& spec) {
  const double white = (1 << spec.bits) - 1;
  std::string pixels;
  const size_t row_bytes = (static_cast<size_t>(spec.width) * spec.bits + 7) / 8;
  pixels.reserve(row_bytes * spec.height);
  uint32_t noise = 12345;
  for (int y = 0; y < spec.height; ++y) {
    uint32_t accumulator = 0;
    int pending = 0;
    for (int x = 0; x < spec.width; ++x) {
      const char filter = spec.cfa[(y % 2) * 2 + (x % 2)];
      const bool left = x < spec.width / 2;
      // Linear scene values: red on the left, blue on the right, green low on both.
      const double base = filter == 'R'   ? (left ? 0.55 : 0.06)
                          : filter == 'B' ? (left ? 0.06 : 0.55)
                                          : 0.12;
      noise = noise * 1664525u + 1013904223u;
      const double texture = 0.85 + 0.3 * ((noise >> 8) & 0xFFFF) / 65535.0;
      const uint32_t sample = static_cast<uint32_t>(std::lround(base * texture * white));
      if (spec.bits == 16) {
        pixels.push_back(char(sample & 0xFF));
        pixels.push_back(char(sample >> 8));
        continue;
      }
      accumulator = (accumulator << spec.bits) | sample;
      pending += spec.bits;
      while (pending >= 8) {
        pending -= 8;
        pixels.push_back(char((accumulator >> pending) & 0xFF));
      }
    }
    if (pending > 0) pixels.push_back(char((accumulator << (8 - pending)) & 0xFF));
  }

  auto colour = [](char c) -> uint8_t { return c == 'R' ? 0 : c == 'G' ? 1 : 2; };
  TiffWriter tiff;
  tiff.longs(254, {0});
  tiff.longs(256, {static_cast<uint32_t>(spec.width)});
  tiff.longs(257, {static_cast<uint32_t>(spec.height)});
  tiff.shorts(258, {static_cast<uint16_t>(spec.bits)});
  tiff.shorts(259, {1});
  tiff.shorts(262, {32803});
  tiff.text(271, "Ombriel");
  tiff.text(272, "Test Camera");
  tiff.longs(273, {0});
  tiff.shorts(274, {static_cast<uint16_t>(spec.orientation)});
  tiff.shorts(277, {1});
  tiff.longs(278, {static_cast<uint32_t>(spec.height)});
  tiff.longs(279, {static_cast<uint32_t>(pixels.size())});
  tiff.shorts(284, {1});
  tiff.shorts(33421, {2, 2});
  tiff.bytes(33422,
             {colour(spec.cfa[0]), colour(spec.cfa[1]), colour(spec.cfa[2]), colour(spec.cfa[3])});
  tiff.bytes(50706, {1, 4, 0, 0});
  tiff.bytes(50707, {1, 1, 0, 0});
  tiff.text(50708, "Ombriel Test Camera");
  tiff.longs(50714, {0});
  tiff.longs(50717, {static_cast<uint32_t>(white)});
  // XYZ to camera: the camera sees linear sRGB primaries.
  tiff.rationals(50721, true,
                 {3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.2040, 1.0570});
  tiff.rationals(50728, false, {1, 1, 1});
  tiff.shorts(50778, {21});
  const std::string header("II*\0\x08\0\0\0", 8);
  if (spec.preview_jpeg.empty()) return header + tiff.block(8, pixels, 0);

  // The camera's preview: a baseline JPEG in a second directory, as many cameras store it.
  TiffWriter preview;
  preview.longs(254, {1});
  preview.longs(256, {static_cast<uint32_t>(spec.preview_width)});
  preview.longs(257, {static_cast<uint32_t>(spec.preview_height)});
  preview.shorts(258, {8, 8, 8});
  preview.shorts(259, {7});
  preview.shorts(262, {6});
  preview.longs(273, {0});
  preview.shorts(277, {3});
  preview.longs(278, {static_cast<uint32_t>(spec.preview_height)});
  preview.longs(279, {static_cast<uint32_t>(spec.preview_jpeg.size())});
  const uint32_t second = 8 + tiff.block_size(pixels);
  return header + tiff.block(8, pixels, second) + preview.block(second, spec.preview_jpeg, 0);
}

}  // namespace testing_support
