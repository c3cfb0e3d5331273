// The embedded application icon, decoded: a 32 x 32 RGBA PNG, opaque everywhere, the #080D19 background and a
// #22D3EE arrow that points up (its head widens in steps below the tip, its shaft is narrower than the head).
#include "client/app_icon.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tervik::client {
namespace {

constexpr int kSize = 32;

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct Image {
  std::uint32_t width = 0, height = 0;
  int depth = 0, kind = 0;
  std::vector<unsigned char> rows;  // filter byte + RGBA per row, as stored
  [[nodiscard]] std::uint32_t rgb(int x, int y) const {
    const unsigned char* p = &rows[static_cast<std::size_t>(y) * (kSize * 4 + 1) + 1 + x * 4];
    return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
  }
  [[nodiscard]] int alpha(int x, int y) const {
    return rows[static_cast<std::size_t>(y) * (kSize * 4 + 1) + 4 + x * 4];
  }
};

Image decode(std::span<const unsigned char> png) {
  Image img;
  EXPECT_EQ(std::string(png.begin(), png.begin() + 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::vector<unsigned char> packed;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t n = be32(&png[at]);
    const std::string type(png.begin() + at + 4, png.begin() + at + 8);
    const unsigned char* data = &png[at + 8];
    EXPECT_EQ(crc32(0, &png[at + 4], n + 4), be32(data + n)) << type;
    if (type == "IHDR") {
      img.width = be32(data);
      img.height = be32(data + 4);
      img.depth = data[8];
      img.kind = data[9];
    } else if (type == "IDAT") {
      packed.insert(packed.end(), data, data + n);
    }
    at += 12 + n;
  }
  img.rows.resize(kSize * (kSize * 4 + 1));
  uLongf size = img.rows.size();
  EXPECT_EQ(uncompress(img.rows.data(), &size, packed.data(), packed.size()), Z_OK);
  EXPECT_EQ(size, img.rows.size());
  return img;
}

TEST(AppIcon, IsACyanUpArrowOnAnOpaqueDarkSquare) {
  const Image img = decode(app_icon_png());
  ASSERT_EQ(img.width, 32u);
  ASSERT_EQ(img.height, 32u);
  EXPECT_EQ(img.depth, 8);
  EXPECT_EQ(img.kind, 6) << "RGBA";
  constexpr std::uint32_t kBackground = 0x080D19, kArrow = 0x22D3EE;
  std::vector<int> width(kSize, 0);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      EXPECT_EQ(img.alpha(x, y), 255) << x << "," << y;
      const std::uint32_t c = img.rgb(x, y);
      ASSERT_TRUE(c == kBackground || c == kArrow) << std::hex << c;
      if (c == kArrow) {
        ++width[y];
        EXPECT_EQ(img.rgb(kSize - 1 - x, y), kArrow) << "symmetric about the middle: " << x << "," << y;
      }
    }
  }
  for (const auto& [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(img.rgb(x, y), kBackground);
  int top = 0;
  while (top < kSize && width[top] == 0) ++top;
  ASSERT_LT(top, kSize);
  int widest = top;
  for (int y = top; y < kSize && width[y] >= width[widest]; ++y) widest = y;
  EXPECT_GT(widest - top, 2) << "a head that widens in steps below the tip";
  EXPECT_GT(width[widest], width[top]);
  EXPECT_GT(width[widest + 1], 0) << "a shaft below the head";
  EXPECT_LT(width[widest + 1], width[widest]);
  EXPECT_EQ(width[kSize - 1], 0);
}

}  // namespace
}  // namespace tervik::client
