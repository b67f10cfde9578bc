// The embedded tray icon: a well-formed ICO with eight 32-bit uncompressed
// bitmaps of the required sizes, drawn artwork (not blank), and the same
// bytes that the icon tool writes when run again.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "tray/tray.h"

namespace halvoran::tray {
namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

TEST(IconTest, DirectoryAndImages) {
  std::span<const uint8_t> ico = HalvoranIcon();
  ASSERT_EQ(ico.size(), 410598u);
  const uint8_t* d = ico.data();
  EXPECT_EQ(le16(d), 0);      // reserved
  EXPECT_EQ(le16(d + 2), 1);  // icon, not cursor
  ASSERT_EQ(le16(d + 4), 8);

  const uint32_t sizes[] = {16, 24, 32, 48, 64, 96, 128, 256};
  uint32_t expect_offset = 6 + 16 * 8;
  for (int i = 0; i < 8; i++) {
    const uint32_t s = sizes[i];
    SCOPED_TRACE(s);
    const uint8_t* e = d + 6 + 16 * i;
    EXPECT_EQ(e[0], s == 256 ? 0 : s);  // width, 0 means 256
    EXPECT_EQ(e[1], s == 256 ? 0 : s);  // height
    EXPECT_EQ(e[2], 0);                 // no palette
    EXPECT_EQ(e[3], 0);
    EXPECT_EQ(le16(e + 4), 1);   // planes
    EXPECT_EQ(le16(e + 6), 32);  // bits per pixel
    const uint32_t mask_row = (s + 31) / 32 * 4;
    const uint32_t bytes = 40 + s * s * 4 + mask_row * s;
    EXPECT_EQ(le32(e + 8), bytes);
    ASSERT_EQ(le32(e + 12), expect_offset);
    ASSERT_LE(uint64_t{expect_offset} + bytes, ico.size());

    const uint8_t* img = d + expect_offset;
    // A bitmap, not PNG.
    EXPECT_NE(std::string(reinterpret_cast<const char*>(img), 4), "\x89PNG");
    EXPECT_EQ(le32(img), 40u);        // BITMAPINFOHEADER
    EXPECT_EQ(le32(img + 4), s);      // width
    EXPECT_EQ(le32(img + 8), 2 * s);  // height of colour plus mask
    EXPECT_EQ(le16(img + 12), 1);     // planes
    EXPECT_EQ(le16(img + 14), 32);    // bits per pixel
    EXPECT_EQ(le32(img + 16), 0u);    // BI_RGB: uncompressed

    // The artwork: transparent corners, an opaque middle, several colours,
    // and an AND mask that is set exactly where alpha is zero.
    const uint8_t* px = img + 40;
    const uint8_t* mask = px + s * s * 4;
    auto alpha = [&](uint32_t x, uint32_t y) { return px[(y * s + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(s - 1, s - 1), 0);
    EXPECT_EQ(alpha(s / 2, s / 2), 255);
    std::vector<uint32_t> colours;
    for (uint32_t y = 0; y < s; y++) {
      for (uint32_t x = 0; x < s; x++) {
        bool bit = (mask[y * mask_row + x / 8] & (0x80 >> (x % 8))) != 0;
        ASSERT_EQ(bit, alpha(x, y) == 0) << x << "," << y;
        if (alpha(x, y) == 255) {
          uint32_t c = le32(px + (y * s + x) * 4) & 0xffffff;
          if (colours.size() < 4 && std::find(colours.begin(), colours.end(), c) == colours.end()) {
            colours.push_back(c);
          }
        }
      }
    }
    EXPECT_GE(colours.size(), 3u);
    expect_offset += bytes;
  }
  EXPECT_EQ(expect_offset, ico.size());
}

TEST(IconTest, ToolWritesTheSameIconAgain) {
  test::TempDir dir;
  std::string out = dir.File("again.ico");
  Result<std::unique_ptr<test::Process>> p =
      test::Process::Start({test::BinPath("halvoran-icongen"), out});
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_EQ((*p)->Wait(std::chrono::seconds(60)), 0);
  std::string bytes = dir.Read("again.ico");
  std::span<const uint8_t> ico = HalvoranIcon();
  ASSERT_EQ(bytes.size(), ico.size());
  EXPECT_TRUE(std::equal(ico.begin(), ico.end(), reinterpret_cast<const uint8_t*>(bytes.data())));

  // Without an output path it refuses.
  Result<std::unique_ptr<test::Process>> bad =
      test::Process::Start({test::BinPath("halvoran-icongen")});
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ((*bad)->Wait(std::chrono::seconds(60)), 2);
}

}  // namespace
}  // namespace halvoran::tray
