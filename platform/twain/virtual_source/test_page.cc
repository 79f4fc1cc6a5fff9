#include "platform/twain/virtual_source/test_page.h"

#include <algorithm>
#include <cmath>

namespace platform::twain::virtual_source {
namespace {

constexpr double kLine = 0.02;  // grid line width, inches

bool OnGrid(double v) {
  const double f = v - std::floor(v);
  return f < kLine;
}

}  // namespace

TestPage::TestPage(const PageGeometry& g) : g_(g) {
  static const Rgb kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                               {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  bar_colour_.resize(g.width);
  ramp_.resize(g.width);
  grid_column_.resize(g.width);
  for (int x = 0; x < g.width; ++x) {
    const double px = g.left + (x + 0.5) / g.x_dpi;
    int bar = static_cast<int>(px / (g.page_width / 8));
    bar = std::clamp(bar, 0, 7);
    bar_colour_[x] = kBars[bar];
    ramp_[x] = static_cast<std::uint8_t>(std::clamp(px / g.page_width, 0.0, 1.0) * 255 + 0.5);
    grid_column_[x] = OnGrid(px);
  }
}

void TestPage::RenderRgbRow(int y, Rgb* row) const {
  const int w = g_.width;
  const double py = g_.top + (y + 0.5) / g_.y_dpi;
  if (py >= 0.5 && py < 2.5) {
    std::copy(bar_colour_.begin(), bar_colour_.end(), row);
    return;
  }
  if (py >= 2.75 && py < 3.75) {
    for (int x = 0; x < w; ++x) row[x] = Rgb{ramp_[x], ramp_[x], ramp_[x]};
    return;
  }
  const Rgb white{255, 255, 255}, line{64, 64, 64};
  if (OnGrid(py)) {
    std::fill(row, row + w, line);
  } else {
    for (int x = 0; x < w; ++x) row[x] = grid_column_[x] ? line : white;
  }
  // Fills page x range [x0, x1) inches of this row with a colour.
  auto span = [&](double x0, double x1, Rgb colour) {
    const int a = std::max(0, static_cast<int>(std::ceil((x0 - g_.left) * g_.x_dpi - 0.5)));
    const int b = std::min(w, static_cast<int>(std::ceil((x1 - g_.left) * g_.x_dpi - 0.5)));
    if (a < b) std::fill(row + a, row + b, colour);
  };
  const double cx = g_.page_width / 2, cy = 6.25, radius = 2;
  if (std::abs(py - cy) < radius) {
    const double half = std::sqrt(radius * radius - (py - cy) * (py - cy));
    span(cx - half, cx + half, Rgb{200, 30, 30});
  }
  if (py >= 8.75 && py < 10.75) {
    span(0.75, 2.75, Rgb{30, 60, 200});
    const double apex_x = g_.page_width - 1.75, half = (py - 8.75) / 2;
    span(apex_x - half, apex_x + half, Rgb{30, 160, 60});
  }
}

void TestPage::RenderRow(int y, bool colour, bool bgr, std::uint8_t* out) const {
  thread_local std::vector<Rgb> row;
  row.resize(g_.width);
  RenderRgbRow(y, row.data());
  if (colour) {
    for (const Rgb& p : row) {
      *out++ = bgr ? p.b : p.r;
      *out++ = p.g;
      *out++ = bgr ? p.r : p.b;
    }
  } else {
    for (const Rgb& p : row)
      *out++ = static_cast<std::uint8_t>((77 * p.r + 150 * p.g + 29 * p.b) >> 8);
  }
}

}  // namespace platform::twain::virtual_source
