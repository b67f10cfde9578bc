// halvoran-icongen: draws the agent's tray icon and writes it as a Windows
// icon file with eight square images (16, 24, 32, 48, 64, 96, 128 and 256
// pixels), each a 32-bit uncompressed bitmap with its AND mask.
//
//   halvoran-icongen OUT.ico
//
// The artwork: a rounded square with a vertical indigo-to-teal gradient, a
// white "H" and a small amber dot at the upper right, drawn with 4x4
// supersampling so every size is smooth. The output is the same on every
// run.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kSizes[] = {16, 24, 32, 48, 64, 96, 128, 256};

struct RGBA {
  double r = 0, g = 0, b = 0, a = 0;
};

// Signed distance from (x, y) to a rounded rectangle centred at (cx, cy)
// with half sizes (hx, hy) and corner radius r; negative inside.
double roundedRect(double x, double y, double cx, double cy, double hx, double hy, double r) {
  double qx = std::fabs(x - cx) - (hx - r);
  double qy = std::fabs(y - cy) - (hy - r);
  double ox = std::max(qx, 0.0);
  double oy = std::max(qy, 0.0);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - r;
}

// Colour of the artwork at (x, y) in the unit square, premultiplied alpha
// not used: a = coverage of the topmost shape.
RGBA sample(double x, double y) {
  RGBA c;
  if (roundedRect(x, y, 0.5, 0.5, 0.47, 0.47, 0.18) > 0) return c;  // outside: transparent
  // Background gradient: indigo (0x3b, 0x2f, 0x8f) to teal (0x11, 0xa3, 0x9a).
  c = {(0x3b + (0x11 - 0x3b) * y) / 255.0, (0x2f + (0xa3 - 0x2f) * y) / 255.0,
       (0x8f + (0x9a - 0x8f) * y) / 255.0, 1.0};
  // The "H": two uprights and a bar.
  bool h = roundedRect(x, y, 0.32, 0.52, 0.075, 0.27, 0.03) <= 0 ||
           roundedRect(x, y, 0.68, 0.52, 0.075, 0.27, 0.03) <= 0 ||
           roundedRect(x, y, 0.5, 0.52, 0.25, 0.065, 0.02) <= 0;
  if (h) c = {1.0, 1.0, 1.0, 1.0};
  // The amber dot.
  double dx = x - 0.80, dy = y - 0.20;
  if (dx * dx + dy * dy <= 0.085 * 0.085) c = {0xff / 255.0, 0xb3 / 255.0, 0x2e / 255.0, 1.0};
  return c;
}

// BGRA pixels of one size, top row first.
std::vector<uint8_t> render(int size) {
  constexpr int kSub = 4;
  std::vector<uint8_t> px(static_cast<size_t>(size) * size * 4);
  for (int py = 0; py < size; py++) {
    for (int pxi = 0; pxi < size; pxi++) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSub; sy++) {
        for (int sx = 0; sx < kSub; sx++) {
          double x = (pxi + (sx + 0.5) / kSub) / size;
          double y = (py + (sy + 0.5) / kSub) / size;
          RGBA c = sample(x, y);
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      }
      size_t i = (static_cast<size_t>(py) * size + pxi) * 4;
      auto chan = [&](double premul) {
        return static_cast<uint8_t>(a > 0 ? std::lround(std::clamp(premul / a, 0.0, 1.0) * 255)
                                          : 0);
      };
      px[i + 0] = chan(b);
      px[i + 1] = chan(g);
      px[i + 2] = chan(r);
      px[i + 3] = static_cast<uint8_t>(std::lround(a / (kSub * kSub) * 255));
    }
  }
  return px;
}

void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// One icon image: BITMAPINFOHEADER (height doubled for the mask), the
// pixels bottom row first, then the 1-bit AND mask with rows padded to 32
// bits; a mask bit is set where the pixel is fully transparent.
std::vector<uint8_t> bitmap(int size) {
  std::vector<uint8_t> px = render(size);
  size_t mask_row = static_cast<size_t>((size + 31) / 32) * 4;
  std::vector<uint8_t> out;
  put32(out, 40);
  put32(out, static_cast<uint32_t>(size));
  put32(out, static_cast<uint32_t>(size * 2));
  put16(out, 1);   // planes
  put16(out, 32);  // bits per pixel
  put32(out, 0);   // BI_RGB
  put32(out, static_cast<uint32_t>(px.size() + mask_row * size));
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  for (int y = size - 1; y >= 0; y--) {
    const uint8_t* row = &px[static_cast<size_t>(y) * size * 4];
    out.insert(out.end(), row, row + static_cast<size_t>(size) * 4);
  }
  for (int y = size - 1; y >= 0; y--) {
    std::vector<uint8_t> bits(mask_row, 0);
    for (int x = 0; x < size; x++) {
      if (px[(static_cast<size_t>(y) * size + x) * 4 + 3] == 0) {
        bits[static_cast<size_t>(x) / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
    }
    out.insert(out.end(), bits.begin(), bits.end());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: halvoran-icongen OUT.ico\n");
    return 2;
  }
  constexpr uint32_t kCount = sizeof(kSizes) / sizeof(kSizes[0]);
  std::vector<std::vector<uint8_t>> images;
  for (int s : kSizes) images.push_back(bitmap(s));

  std::vector<uint8_t> ico;
  put16(ico, 0);  // reserved
  put16(ico, 1);  // icon
  put16(ico, kCount);
  uint32_t offset = 6 + 16 * kCount;
  for (uint32_t i = 0; i < kCount; i++) {
    int s = kSizes[i];
    ico.push_back(static_cast<uint8_t>(s >= 256 ? 0 : s));  // 0 means 256
    ico.push_back(static_cast<uint8_t>(s >= 256 ? 0 : s));
    ico.push_back(0);  // no palette
    ico.push_back(0);  // reserved
    put16(ico, 1);     // planes
    put16(ico, 32);    // bits per pixel
    put32(ico, static_cast<uint32_t>(images[i].size()));
    put32(ico, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const auto& img : images) ico.insert(ico.end(), img.begin(), img.end());

  std::string path = argv[1];
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) {
    std::perror(tmp.c_str());
    return 1;
  }
  bool ok = std::fwrite(ico.data(), 1, ico.size(), f) == ico.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::perror(path.c_str());
    std::remove(tmp.c_str());
    return 1;
  }
  return 0;
}
