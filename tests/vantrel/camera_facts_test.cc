#include "vantrel/camera_facts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing_support::fixtures;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

// The facts of `file`, read through a descriptor as the scan reads a large file; the same
// facts must come from its bytes in memory, as the scan reads a small one.
CameraFacts facts_of(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const CameraFacts facts = read_camera_facts(fd, file.filename());
  EXPECT_EQ(read_camera_facts(fd, file.filename(), read_file(file)), facts);
  ::close(fd);
  return facts;
}

// One EXIF entry: tag, TIFF type (2 text, 3 short, 5 rational) and its value bytes.
struct Entry {
  uint16_t tag;
  uint16_t type;
  std::string value;
};

void put16(std::string& out, uint16_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>(value >> 8);
}
void put32(std::string& out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value & 0xffff));
  put16(out, static_cast<uint16_t>(value >> 16));
}
Entry text(uint16_t tag, const std::string& value) { return {tag, 2, value + '\0'}; }
Entry rational(uint16_t tag, uint32_t numerator, uint32_t denominator) {
  std::string bytes;
  put32(bytes, numerator);
  put32(bytes, denominator);
  return {tag, 5, bytes};
}
Entry short_value(uint16_t tag, uint16_t value) {
  std::string bytes;
  put16(bytes, value);
  return {tag, 3, bytes};
}

// A little-endian TIFF block with IFD0 `main` (plus the pointer to the Exif IFD) and the Exif
// IFD `exif`, entries in tag order, long values after both directories.
std::string tiff_block(const std::vector<Entry>& main, const std::vector<Entry>& exif) {
  const auto directory_size = [](size_t entries) { return 2 + 12 * entries + 4; };
  const uint32_t main_at = 8;
  const uint32_t exif_at = main_at + directory_size(main.size() + 1);
  uint32_t data_at = exif_at + directory_size(exif.size());
  std::string out = "II*";
  out += '\0';
  put32(out, main_at);
  std::string data;
  auto directory = [&](std::vector<Entry> entries) {
    put16(out, static_cast<uint16_t>(entries.size()));
    for (const Entry& entry : entries) {
      put16(out, entry.tag);
      put16(out, entry.type);
      const uint32_t unit = entry.type == 5 ? 8 : entry.type == 3 ? 2 : entry.type == 4 ? 4 : 1;
      put32(out, static_cast<uint32_t>(entry.value.size() / unit));
      if (entry.value.size() <= 4) {
        out += entry.value + std::string(4 - entry.value.size(), '\0');
      } else {
        put32(out, data_at + static_cast<uint32_t>(data.size()));
        data += entry.value;
      }
    }
    put32(out, 0);
  };
  std::vector<Entry> with_pointer = main;
  std::string pointer;
  put32(pointer, exif_at);
  with_pointer.push_back({0x8769, 4, pointer});
  directory(with_pointer);
  directory(exif);
  return out + data;
}

// `jpeg` with an APP1 Exif segment holding `tiff` right after its start marker.
std::string with_exif(const std::string& jpeg, const std::string& tiff) {
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  std::string segment = "\xff\xe1";
  segment += static_cast<char>((payload.size() + 2) >> 8);
  segment += static_cast<char>((payload.size() + 2) & 0xff);
  return jpeg.substr(0, 2) + segment + payload + jpeg.substr(2);
}

TEST(CameraFacts, ReadsExifOfAJpeg) {
  if (fixtures().empty()) GTEST_SKIP() << "OMBRIEL_SHARED is not set";
  TempFolder temp;
  const std::string jpeg = read_file(fixtures() / "photos" / "hopper.jpg");
  const std::string tiff =
      tiff_block({text(0x010f, "NIKON CORPORATION"), text(0x0110, "NIKON Z 6_2")},
                 {rational(0x829a, 1, 250), rational(0x829d, 28, 10), short_value(0x8827, 1600),
                  text(0x9003, "2024:06:15 19:04:11"), rational(0x920a, 850, 10),
                  text(0xa434, "NIKKOR Z 85mm f/1.8 S")});
  write_file(temp / "GALA_0201.jpg", with_exif(jpeg, tiff));
  const CameraFacts facts = facts_of(temp / "GALA_0201.jpg");
  EXPECT_EQ(facts.captured, "2024-06-15T19:04:11");
  EXPECT_EQ(facts.make, "NIKON CORPORATION");
  EXPECT_EQ(facts.model, "NIKON Z 6_2");
  EXPECT_EQ(facts.lens, "NIKKOR Z 85mm f/1.8 S");
  EXPECT_DOUBLE_EQ(facts.exposure.value_or(0), 0.004);
  EXPECT_DOUBLE_EQ(facts.aperture.value_or(0), 2.8);
  EXPECT_DOUBLE_EQ(facts.iso.value_or(0), 1600);
  EXPECT_DOUBLE_EQ(facts.focal_length.value_or(0), 85);

  // The JSON form keeps the numbers as numbers and round-trips.
  const Json json = facts;
  EXPECT_EQ(json["aperture"], 2.8);
  EXPECT_EQ(json.get<CameraFacts>(), facts);

  // A clock never set, and a file without metadata or not an image at all, say nothing.
  write_file(
      temp / "unset.jpg",
      with_exif(jpeg, tiff_block({text(0x010f, "Canon")}, {text(0x9003, "0000:00:00 00:00:00")})));
  const CameraFacts unset = facts_of(temp / "unset.jpg");
  EXPECT_EQ(unset.make, "Canon");
  EXPECT_EQ(unset.captured, std::nullopt);
  EXPECT_EQ(facts_of(fixtures() / "photos" / "hopper.jpg"), CameraFacts{});
  write_file(temp / "text.jpg", "not a photo");
  EXPECT_EQ(facts_of(temp / "text.jpg"), CameraFacts{});
  EXPECT_EQ(Json(CameraFacts{})["captured"], nullptr);
}

// A segment of `marker` holding `payload`.
std::string segment(char marker, const std::string& payload) {
  std::string out = "\xff";
  out += marker;
  out += static_cast<char>((payload.size() + 2) >> 8);
  out += static_cast<char>((payload.size() + 2) & 0xff);
  return out + payload;
}

// A camera or editor may put other segments before the Exif one, and fill bytes before a
// marker: they are read past as a JPEG decoder reads them, also when the Exif segment lies
// beyond the first piece read of a file too large to be held whole.
TEST(CameraFacts, ReadsExifAfterOtherSegments) {
  if (fixtures().empty()) GTEST_SKIP() << "OMBRIEL_SHARED is not set";
  TempFolder temp;
  const std::string jpeg = read_file(fixtures() / "photos" / "hopper.jpg");
  const std::string exif =
      with_exif(jpeg, tiff_block({text(0x010f, "FUJIFILM")}, {short_value(0x8827, 200)}));
  const std::string xmp =
      segment('\xe1', "http://ns.adobe.com/xap/1.0/" + std::string(1, '\0') + "<x:xmpmeta/>");
  const std::string icc = segment('\xe2', "ICC_PROFILE" + std::string(65000, '\x11'));
  const struct {
    const char* name;
    std::string before_exif;
  } cases[] = {
      {"comment", segment('\xfe', "edited")},
      {"xmp first", xmp},
      {"fill bytes", "\xff\xff\xff" + segment('\xfe', "padded").substr(1)},
      {"an APP1 too short to be Exif", segment('\xe1', "Exi")},
      {"profile pieces", icc + icc + icc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(temp / "DSCF0001.jpg", exif.substr(0, 2) + c.before_exif + exif.substr(2));
    const CameraFacts facts = facts_of(temp / "DSCF0001.jpg");
    EXPECT_EQ(facts.make, "FUJIFILM");
    EXPECT_DOUBLE_EQ(facts.iso.value_or(0), 200);
  }
  // An Exif segment cut short by the end of the file is not read past its end.
  const std::string cut = exif.substr(0, 40);
  write_file(temp / "cut.jpg", cut);
  EXPECT_EQ(facts_of(temp / "cut.jpg"), CameraFacts{});
}

// The facts come from the file that is open, even after its name was given to another file; a
// FIFO put in its place would otherwise block the scan for good.
TEST(CameraFacts, ReadFromTheOpenFileNotItsName) {
  if (fixtures().empty()) GTEST_SKIP() << "OMBRIEL_SHARED is not set";
  TempFolder temp;
  const std::string jpeg = read_file(fixtures() / "photos" / "hopper.jpg");
  write_file(temp / "photo.jpg", with_exif(jpeg, tiff_block({text(0x010f, "Canon")}, {})));
  fs::copy_file(fixtures() / "raw" / "colorchart.dng", temp / "photo.dng");
  for (const char* name : {"photo.jpg", "photo.dng"}) {
    SCOPED_TRACE(name);
    const int fd = ::open((temp / name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fs::remove(temp / name);
    ASSERT_EQ(::mkfifo((temp / name).c_str(), 0600), 0);
    // Read from an arbitrary offset, as a hash leaves it.
    ::lseek(fd, 0, SEEK_END);
    EXPECT_EQ(read_camera_facts(fd, name).make, "Canon");
    ::close(fd);
  }
}

TEST(CameraFacts, ReadsTheHeaderOfARaw) {
  if (fixtures().empty()) GTEST_SKIP() << "OMBRIEL_SHARED is not set";
  const CameraFacts facts = facts_of(fixtures() / "raw" / "colorchart.dng");
  EXPECT_EQ(facts.make, "Canon");
  ASSERT_TRUE(facts.model.has_value());
  EXPECT_NE(facts.model->find("Kiss X4"), std::string::npos) << *facts.model;
  // The file records a zero ISO: no value rather than a false one.
  EXPECT_EQ(facts.iso, std::nullopt);
}

}  // namespace
}  // namespace vantrel
