// Decoding the common camera JPEG (8-bit YCbCr, RGB or grey) with libjpeg directly, straight
// into the final RGB image. Anything it does not take on is left to the image facility.
#ifndef VANTREL_JPEG_READER_H_
#define VANTREL_JPEG_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "vantrel/digest.h"
#include "vantrel/image.h"

namespace vantrel {

// One JPEG with its header read. Owns the decompressor; one thread at a time; not copyable.
class JpegReader {
 public:
  // Reads the header of the JPEG in the open file `fd` from its first byte, with positioned
  // reads (the descriptor's offset is neither used nor moved). The caller keeps owning `fd`,
  // which must stay open while the reader lives. When `digest` is given (it must outlive the
  // reader), every byte read is fed to it once, in file order, skipped ones included, and a
  // successful decode() feeds it the rest of the file: it then covers the whole file as read,
  // and those very bytes are what was decoded.
  explicit JpegReader(int fd, Sha256* digest = nullptr);
  // The same for the `size` bytes at `data`, which must outlive the reader.
  JpegReader(const uint8_t* data, size_t size);
  ~JpegReader();
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;

  // Whether the header was read cleanly and holds a frame this reader decodes: 8 bits per
  // sample, grey, YCbCr or RGB. False for everything else (not a JPEG, a damaged header, CMYK,
  // YCCK), which the caller decodes another way.
  bool usable() const;
  // The stored size; meaningful only when usable().
  int width() const;
  int height() const;
  // The EXIF orientation in the first Exif segment, 1..8; 1 when there is none or it is invalid.
  int exif_orientation() const;

  // Decodes the frame at 1/`shrink` (1, 2, 4 or 8; a scaled side rounds up) as 8-bit RGB, grey
  // replicated, turned to EXIF `orientation`. nullopt when libjpeg meets anything amiss on the
  // way (an error or any warning: truncated or corrupt data, a read failure): the caller's
  // other decoder then decides how such a file fails; a digest given then holds only part of
  // the file. A frame coded in one scan whose data is whole but whose end marker is missing
  // decodes. Call at most once, only when usable().
  // Throws std::bad_alloc when the image cannot be allocated.
  std::optional<RgbImage> decode(int shrink, int orientation);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vantrel

#endif  // VANTREL_JPEG_READER_H_
