// Draws the agent's logo artwork (800 x 191, transparent background) and
// writes it as a PAM image (RGB_ALPHA) to standard output. make_logo.sh turns
// it into the WebP data the pages embed.
//
// The picture: a ring with a monogram on the left, the word HALVORAN in
// stroked capitals and an underline bar. Edges are anti-aliased by 4 x 4
// supersampling.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 191;
constexpr int kSamples = 4;

struct Color {
  double r, g, b;
};
constexpr Color kWhite{0xe1, 0xe3, 0xe3};
constexpr Color kOrange{0xf2, 0x87, 0x05};

struct Segment {
  double x0, y0, x1, y1, radius;
  Color color;
};

double SegmentDistance(const Segment& s, double px, double py) {
  double dx = s.x1 - s.x0, dy = s.y1 - s.y0;
  double len2 = dx * dx + dy * dy;
  double t = len2 > 0 ? ((px - s.x0) * dx + (py - s.y0) * dy) / len2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  double qx = s.x0 + t * dx - px, qy = s.y0 + t * dy - py;
  return std::sqrt(qx * qx + qy * qy);
}

class Canvas {
 public:
  void Line(double x0, double y0, double x1, double y1, double radius, Color c) {
    segs_.push_back({x0, y0, x1, y1, radius, c});
  }
  void Polyline(const std::vector<std::pair<double, double>>& pts, double radius, Color c) {
    for (size_t i = 1; i < pts.size(); i++) {
      Line(pts[i - 1].first, pts[i - 1].second, pts[i].first, pts[i].second, radius, c);
    }
  }
  void Arc(double cx, double cy, double rx, double ry, double a0, double a1, double radius,
           Color c) {
    std::vector<std::pair<double, double>> pts;
    const int n = 64;
    for (int i = 0; i <= n; i++) {
      double a = a0 + (a1 - a0) * i / n;
      pts.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
    }
    Polyline(pts, radius, c);
  }

  // Distance from a point to the nearest shape's edge (0 inside).
  double EdgeDistance(double x, double y) const {
    double best = 1e9;
    for (const Segment& s : segs_) {
      if (x < std::min(s.x0, s.x1) - s.radius - 12 || x > std::max(s.x0, s.x1) + s.radius + 12) {
        continue;
      }
      best = std::min(best, std::max(0.0, SegmentDistance(s, x, y) - s.radius));
    }
    return best;
  }

  // Colour and coverage of one sample point: the last shape drawn wins.
  bool Sample(double x, double y, Color& out) const {
    bool hit = false;
    for (const Segment& s : segs_) {
      if (x < std::min(s.x0, s.x1) - s.radius || x > std::max(s.x0, s.x1) + s.radius) continue;
      if (SegmentDistance(s, x, y) <= s.radius) {
        out = s.color;
        hit = true;
      }
    }
    return hit;
  }

 private:
  std::vector<Segment> segs_;
};

void DrawLetter(Canvas& c, char letter, double x, double top, double w, double h, double r,
                Color col) {
  const double pi = 3.14159265358979323846;
  double l = x + r, rt = x + w - r, t = top + r, b = top + h - r;
  double mx = (l + rt) / 2, my = (t + b) / 2;
  switch (letter) {
    case 'H':
      c.Line(l, t, l, b, r, col);
      c.Line(rt, t, rt, b, r, col);
      c.Line(l, my, rt, my, r, col);
      break;
    case 'A':
      c.Line(l, b, mx, t, r, col);
      c.Line(mx, t, rt, b, r, col);
      c.Line(l + (rt - l) * 0.22, t + (b - t) * 0.64, rt - (rt - l) * 0.22, t + (b - t) * 0.64, r,
             col);
      break;
    case 'L':
      c.Line(l, t, l, b, r, col);
      c.Line(l, b, rt, b, r, col);
      break;
    case 'V':
      c.Line(l, t, mx, b, r, col);
      c.Line(mx, b, rt, t, r, col);
      break;
    case 'O':
      c.Arc(mx, my, (rt - l) / 2, (b - t) / 2, 0, 2 * pi, r, col);
      break;
    case 'R': {
      double bowl = (b - t) * 0.27;
      double bx = rt - bowl;
      c.Line(l, b, l, t, r, col);
      c.Line(l, t, bx, t, r, col);
      c.Arc(bx, t + bowl, bowl, bowl, -pi / 2, pi / 2, r, col);
      c.Line(bx, t + 2 * bowl, l, t + 2 * bowl, r, col);
      c.Line(l + (rt - l) * 0.45, t + 2 * bowl, rt, b, r, col);
      break;
    }
    case 'N':
      c.Line(l, b, l, t, r, col);
      c.Line(l, t, rt, b, r, col);
      c.Line(rt, b, rt, t, r, col);
      break;
  }
}

}  // namespace

int main() {
  Canvas c;
  const double pi = 3.14159265358979323846;
  // Emblem: ring, monogram and a dot.
  const double cx = 95, cy = 95.5;
  c.Arc(cx, cy, 76, 76, 0, 2 * pi, 8, kOrange);
  c.Line(cx - 26, cy - 38, cx - 26, cy + 38, 9, kWhite);
  c.Line(cx + 26, cy - 38, cx + 26, cy + 38, 9, kWhite);
  c.Polyline({{cx - 26, cy + 10}, {cx, cy - 10}, {cx + 26, cy + 10}}, 8, kWhite);
  c.Line(cx, cy + 30, cx, cy + 30, 7, kOrange);
  // Wordmark.
  const char* word = "HALVORAN";
  double x = 200, top = 38, w = 56, h = 92, gap = 12.5, r = 8;
  for (const char* p = word; *p; p++) {
    DrawLetter(c, *p, x, top, w, h, r, kWhite);
    x += w + gap;
  }
  // Underline bar.
  c.Line(204, 156, x - gap - 4, 156, 4, kOrange);

  std::printf("P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", kWidth,
              kHeight);
  std::vector<unsigned char> row(kWidth * 4);
  for (int y = 0; y < kHeight; y++) {
    for (int xp = 0; xp < kWidth; xp++) {
      double sr = 0, sg = 0, sb = 0;
      int hits = 0;
      for (int sy = 0; sy < kSamples; sy++) {
        for (int sx = 0; sx < kSamples; sx++) {
          Color col;
          double fx = xp + (sx + 0.5) / kSamples, fy = y + (sy + 0.5) / kSamples;
          if (c.Sample(fx, fy, col)) {
            // A soft light from the upper left over every shape.
            double shade = 1.0 - 0.18 * std::hypot(fx, fy * 2.5) / kWidth;
            sr += col.r * shade;
            sg += col.g * shade;
            sb += col.b * shade;
            hits++;
          }
        }
      }
      unsigned char* px = &row[xp * 4];
      // A soft drop shadow below and to the right, under the shapes.
      double d = c.EdgeDistance(xp + 0.5 - 3, y + 0.5 - 4);
      double shadow = 0.45 * std::clamp(1.0 - d / 7.0, 0.0, 1.0);
      double cover = static_cast<double>(hits) / (kSamples * kSamples);
      double alpha = cover + shadow * (1 - cover);
      if (alpha <= 0) {
        px[0] = px[1] = px[2] = px[3] = 0;
        continue;
      }
      // Shape colour over a black shadow, straight (not premultiplied) alpha.
      double k = hits ? cover / alpha / hits : 0;
      px[0] = static_cast<unsigned char>(std::lround(sr * k));
      px[1] = static_cast<unsigned char>(std::lround(sg * k));
      px[2] = static_cast<unsigned char>(std::lround(sb * k));
      px[3] = static_cast<unsigned char>(std::lround(255.0 * alpha));
    }
    std::fwrite(row.data(), 1, row.size(), stdout);
  }
  return 0;
}
