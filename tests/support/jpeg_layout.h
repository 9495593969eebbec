// Reads the marker structure of a JPEG stream, for checks on produced evidence.
#ifndef TESTS_SUPPORT_JPEG_LAYOUT_H_
#define TESTS_SUPPORT_JPEG_LAYOUT_H_

#include <string>
#include <vector>

namespace testing_support {

struct JpegLayout {
  std::vector<int> markers;  // every marker byte before the first scan (0xE0 for APP0, ...)
  int frame_marker = -1;     // 0xC0 baseline, 0xC2 progressive, ...
  int width = 0;
  int height = 0;
  std::vector<int> sampling;  // per component, the sampling byte (0x11 means 1x1)
  bool ends_with_eoi = false;
};

// Walks the segments of `bytes` up to the first start-of-scan. Fails the current test (and
// returns what it read) when the stream is not a well-formed JPEG.
JpegLayout jpeg_layout(const std::string& bytes);

// True when the stream is a baseline 4:4:4 JPEG with no APP1 (EXIF/XMP), APP2 (ICC), other
// application segment but JFIF, or comment.
bool is_plain_baseline_444(const JpegLayout& layout);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_JPEG_LAYOUT_H_
