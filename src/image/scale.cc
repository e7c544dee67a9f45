#include "image/scale.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora::image {
namespace {

constexpr double kSupport = 2.0;

double CatmullRom(double t) {
  t = std::fabs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

// For every target coordinate, the source coordinates it reads and their
// normalised weights.
struct Taps {
  std::vector<int> first;   // first source coordinate per target coordinate
  std::vector<int> begin;   // index into weight, one more entry than targets
  std::vector<float> weight;
};

Taps MakeTaps(int dst, int src) {
  Taps taps;
  taps.first.resize(dst);
  taps.begin.resize(dst + 1);
  const double scale = static_cast<double>(src) / dst;
  double inv = 1, half = kSupport;
  if (scale > 1) {  // shrinking: widen the kernel so every source pixel counts
    inv = 1 / scale;
    half = kSupport * scale;
  }
  std::vector<double> w;
  for (int x = 0; x < dst; x++) {
    const double center = (x + 0.5) * scale - 0.5;
    int i = static_cast<int>(std::max(0.0, std::floor(center - half)));
    int j = static_cast<int>(std::min<double>(src - 1, std::ceil(center + half)));
    if (j < i) j = i;
    w.assign(j - i + 1, 0.0);
    double total = 0;
    for (int c = i; c <= j; c++) {
      w[c - i] = CatmullRom((center - c) * inv);
      total += w[c - i];
    }
    taps.begin[x] = static_cast<int>(taps.weight.size());
    if (total == 0) {  // cannot happen with this kernel; fall back to the nearest pixel
      i = std::clamp(static_cast<int>(std::lround(center)), 0, src - 1);
      taps.weight.push_back(1);
    } else {
      // Trim zero weights at both ends to keep the inner loops short.
      int lo = 0, hi = static_cast<int>(w.size()) - 1;
      while (lo < hi && w[lo] == 0) lo++;
      while (hi > lo && w[hi] == 0) hi--;
      for (int k = lo; k <= hi; k++) taps.weight.push_back(static_cast<float>(w[k] / total));
      i += lo;
    }
    taps.first[x] = i;
  }
  taps.begin[dst] = static_cast<int>(taps.weight.size());
  return taps;
}

uint8_t ToByte(float v) { return static_cast<uint8_t>(std::clamp(v * 255.0f + 0.5f, 0.0f, 255.0f)); }

}  // namespace

Image Scale(const Image& src, int width, int height) {
  Image dst(width, height);
  if (dst.empty() || src.empty()) return dst;

  const Taps xs = MakeTaps(width, src.Width());
  const Taps ys = MakeTaps(height, src.Height());
  float unit[256];
  for (int i = 0; i < 256; i++) unit[i] = i / 255.0f;

  // One target row at a time: blend the source rows it reads (premultiplied),
  // then resample that blended row horizontally.
  const size_t sw = static_cast<size_t>(src.Width());
  std::vector<float> line(sw * 4);
  for (int y = 0; y < height; y++) {
    std::fill(line.begin(), line.end(), 0.0f);
    for (int k = ys.begin[y]; k < ys.begin[y + 1]; k++) {
      const float wy = ys.weight[k];
      const uint8_t* p = src.Row(ys.first[y] + (k - ys.begin[y]));
      float* l = line.data();
      for (size_t x = 0; x < sw; x++, p += 4, l += 4) {
        const float a = unit[p[3]] * wy;
        l[0] += unit[p[0]] * a;
        l[1] += unit[p[1]] * a;
        l[2] += unit[p[2]] * a;
        l[3] += a;
      }
    }
    uint8_t* out = dst.Row(y);
    for (int x = 0; x < width; x++, out += 4) {
      float r = 0, g = 0, b = 0, a = 0;
      const float* l = line.data() + static_cast<size_t>(xs.first[x]) * 4;
      for (int k = xs.begin[x]; k < xs.begin[x + 1]; k++, l += 4) {
        const float wx = xs.weight[k];
        r += l[0] * wx;
        g += l[1] * wx;
        b += l[2] * wx;
        a += l[3] * wx;
      }
      // The kernel's negative lobes can overshoot: keep alpha in [0, 1] and
      // premultiplied colour within alpha.
      a = std::clamp(a, 0.0f, 1.0f);
      if (a * 255.0f < 0.5f) {
        out[0] = out[1] = out[2] = out[3] = 0;
        continue;
      }
      out[0] = ToByte(std::clamp(r, 0.0f, a) / a);
      out[1] = ToByte(std::clamp(g, 0.0f, a) / a);
      out[2] = ToByte(std::clamp(b, 0.0f, a) / a);
      out[3] = ToByte(a);
    }
  }
  return dst;
}

}  // namespace velmora::image
