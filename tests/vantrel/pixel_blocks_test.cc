#include "vantrel/pixel_blocks.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vantrel/image.h"

namespace vantrel {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Whether every page of [block, block + bytes) is mapped in this process.
bool mapped(const void* block, size_t bytes) {
  std::vector<unsigned char> pages((bytes + ::getpagesize() - 1) / ::getpagesize());
  return ::mincore(const_cast<void*>(block), bytes, pages.data()) == 0;
}

class PixelBlocks : public testing::Test {
 protected:
  void SetUp() override { drop_kept_pixel_blocks(); }
  void TearDown() override { drop_kept_pixel_blocks(); }
};

TEST_F(PixelBlocks, AGivenBackBlockServesTheNextBufferOfItsSize) {
  void* first = take_pixel_block(9 * kMiB + 5);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % (2 * kMiB), 0u);
  std::memset(first, 0xab, 9 * kMiB + 5);  // writable end to end
  give_back_pixel_block(first, 9 * kMiB + 5);
  EXPECT_TRUE(mapped(first, 10 * kMiB));

  // The same size rounded up to 2 MiB takes it back; another size gets a block of its own.
  void* other = take_pixel_block(20 * kMiB);
  EXPECT_NE(other, first);
  void* again = take_pixel_block(10 * kMiB);
  EXPECT_EQ(again, first);
  give_back_pixel_block(again, 10 * kMiB);
  give_back_pixel_block(other, 20 * kMiB);

  drop_kept_pixel_blocks();
  EXPECT_FALSE(mapped(first, 10 * kMiB));
  EXPECT_FALSE(mapped(other, 20 * kMiB));
}

TEST_F(PixelBlocks, OnlyTheLastFewGivenBackAreKept) {
  std::vector<void*> blocks;
  for (int i = 0; i <= KEPT_PIXEL_BLOCKS; ++i) blocks.push_back(take_pixel_block(8 * kMiB));
  for (void* block : blocks) give_back_pixel_block(block, 8 * kMiB);
  EXPECT_FALSE(mapped(blocks.front(), 8 * kMiB));
  for (size_t i = 1; i < blocks.size(); ++i) EXPECT_TRUE(mapped(blocks[i], 8 * kMiB));
}

TEST_F(PixelBlocks, DecodedPhotosOfOneSizeShareABlock) {
  const size_t photo = size_t{6000} * 4000 * 3;
  const uint8_t* first = nullptr;
  {
    PixelBytes pixels;
    pixels.resize(photo);
    first = pixels.data();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % (2 * kMiB), 0u);
  }
  PixelBytes next;
  next.resize(photo);
  EXPECT_EQ(next.data(), first);

  // A copy is a buffer of its own with the same bytes.
  next[0] = 7;
  next[photo - 1] = 9;
  const PixelBytes copy = next;
  EXPECT_NE(copy.data(), next.data());
  EXPECT_EQ(copy[0], 7);
  EXPECT_EQ(copy[photo - 1], 9);
}

}  // namespace
}  // namespace vantrel
