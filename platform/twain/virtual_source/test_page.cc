/*
 * Draws the page the virtual scanner sees, either a synthetic test pattern or a loaded picture
 * stretched over the page. The constructor does the work that depends on the column alone: a
 * picture gets a column map, the pattern gets ready-made rows in RGB, BGR and grey. RenderRow then
 * converts its row number to inches on the page, picks the matching source or ready-made row, and
 * paints the shapes over it. Both steps sample at pixel centres and add the frame's origin, so a
 * partial frame shows the same drawing as the full page. After construction nothing changes, and
 * rows may be asked for in any order.
 */
#include "platform/twain/virtual_source/test_page.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

namespace platform::twain::virtual_source {
namespace {

constexpr double kLine = 0.02;  // grid line width, inches

// A line begins at each whole inch and extends towards larger values: 3.01 is on it, 2.99 is not.
bool OnGrid(double v) {
  const double f = v - std::floor(v);
  return f < kLine;
}

}  // namespace

std::shared_ptr<const Picture> LoadPicture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The header's fields, "#" comments between them skipped as the format allows.
  auto field = [&in](auto& value) {
    while (in >> std::ws && in.peek() == '#') in.ignore(1 << 20, '\n');
    return static_cast<bool>(in >> value);
  };
  std::string magic;
  int width = 0, height = 0, max = 0;
  // A maximum of 255 means one byte per sample, which the read below relies on. The size limits
  // keep the buffer to 20000 * 20000 * 3 bytes, 1.2 GB, at most.
  if (!field(magic) || !field(width) || !field(height) || !field(max) ||
      (magic != "P5" && magic != "P6") || width <= 0 || height <= 0 || max != 255 ||
      width > 20000 || height > 20000) {
    return nullptr;
  }
  in.get();  // the one white-space character before the pixels
  const int channels = magic == "P6" ? 3 : 1;
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(width) * height * channels);
  // Too few pixel bytes reject the picture; bytes after the last pixel are ignored.
  if (!in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()))) {
    return nullptr;
  }
  auto picture = std::make_shared<Picture>();
  picture->width = width;
  picture->height = height;
  if (channels == 3) {
    picture->rgb = std::move(raw);
  } else {
    // Grey is widened to RGB so that RenderRow has one layout to read.
    picture->rgb.resize(raw.size() * 3);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      picture->rgb[3 * i] = picture->rgb[3 * i + 1] = picture->rgb[3 * i + 2] = raw[i];
    }
  }
  return picture;
}

TestPage::TestPage(const PageGeometry& g, std::shared_ptr<const Picture> picture)
    : g_(g), picture_(std::move(picture)) {
  // With a picture the pattern's rows stay empty, which works because RenderRow tests picture_
  // before it touches them.
  if (picture_) {
    picture_column_.resize(g.width);
    for (int x = 0; x < g.width; ++x) {
      // The centre of pixel x in page inches: at 300 dpi from the left edge, pixel 0 lies at 0.5 /
      // 300.
      const double px = g.left + (x + 0.5) / g.x_dpi;
      picture_column_[x] =
          std::clamp(static_cast<int>(px / g.page_width * picture_->width), 0, picture_->width - 1);
    }
    return;
  }
  static const Rgb kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                               {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  bar_colour_.resize(g.width);
  ramp_.resize(g.width);
  grid_column_.resize(g.width);
  for (int x = 0; x < g.width; ++x) {
    const double px = g.left + (x + 0.5) / g.x_dpi;
    // Each bar is an eighth of the page: 1.0625 inches on an 8.5 inch page, so 2 inches falls in
    // bar 1, yellow. The clamp covers a frame that reaches slightly past the edge.
    int bar = static_cast<int>(px / (g.page_width / 8));
    bar = std::clamp(bar, 0, 7);
    bar_colour_[x] = kBars[bar];
    // Black at the left to white at the right; the middle of the page gives 0.5 * 255 + 0.5 = 128.
    ramp_[x] = static_cast<std::uint8_t>(std::clamp(px / g.page_width, 0.0, 1.0) * 255 + 0.5);
    grid_column_[x] = OnGrid(px);
  }
  // These read the three column tables, so they come after the loop.
  MakeRows(rgb_, /*colour=*/true, /*bgr=*/false);
  MakeRows(bgr_, /*colour=*/true, /*bgr=*/true);
  MakeRows(grey_, /*colour=*/false, /*bgr=*/false);
}

// Fills pixels [a, b) of `out` with `colour` in the format of `rows`.
void TestPage::Put(const Rows& rows, Rgb colour, int a, int b, std::uint8_t* out) const {
  // The weights add up to 256, so the shift keeps white at 255 and greys unchanged; {200, 30, 30}
  // becomes 20770 >> 8 = 81.
  if (rows.bytes_per_pixel == 1) {
    std::memset(out + a, (77 * colour.r + 150 * colour.g + 29 * colour.b) >> 8, b - a);
    return;
  }
  const std::uint8_t first = rows.bgr ? colour.b : colour.r, last = rows.bgr ? colour.r : colour.b;
  for (std::uint8_t* p = out + 3 * a; p < out + 3 * b; p += 3) {
    p[0] = first;
    p[1] = colour.g;
    p[2] = last;
  }
}

// Builds one format's four ready-made rows from the column tables. `line` is a row lying wholly on
// a horizontal grid line; `grid` has just the vertical lines.
void TestPage::MakeRows(Rows& rows, bool colour, bool bgr) const {
  rows.bytes_per_pixel = colour ? 3 : 1;
  rows.bgr = bgr;
  const int w = g_.width;
  const std::size_t size = static_cast<std::size_t>(w) * rows.bytes_per_pixel;
  const Rgb white{255, 255, 255}, line{64, 64, 64};
  rows.bars.resize(size);
  rows.ramp.resize(size);
  rows.grid.resize(size);
  rows.line.resize(size);
  for (int x = 0; x < w; ++x) {
    Put(rows, bar_colour_[x], x, x + 1, rows.bars.data());
    Put(rows, Rgb{ramp_[x], ramp_[x], ramp_[x]}, x, x + 1, rows.ramp.data());
    Put(rows, grid_column_[x] ? line : white, x, x + 1, rows.grid.data());
    Put(rows, line, x, x + 1, rows.line.data());
  }
}

void TestPage::RenderRow(int y, bool colour, bool bgr, std::uint8_t* out) const {
  if (picture_) {
    const double py = g_.top + (y + 0.5) / g_.y_dpi;
    // Nearest-neighbour choice of the picture's row; the clamp keeps a last row that rounds past
    // the page inside the picture.
    const int row = std::clamp(static_cast<int>(py / g_.page_height * picture_->height), 0,
                               picture_->height - 1);
    const std::uint8_t* src =
        picture_->rgb.data() + static_cast<std::size_t>(row) * picture_->width * 3;
    for (int x = 0; x < g_.width; ++x) {
      const std::uint8_t* p = src + 3 * picture_column_[x];
      if (!colour) {
        out[x] = static_cast<std::uint8_t>((77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8);
      } else {
        out[3 * x] = bgr ? p[2] : p[0];
        out[3 * x + 1] = p[1];
        out[3 * x + 2] = bgr ? p[0] : p[2];
      }
    }
    return;
  }
  const Rows& rows = colour ? (bgr ? bgr_ : rgb_) : grey_;
  const int w = g_.width;
  const double py = g_.top + (y + 0.5) / g_.y_dpi;
  auto copy = [&](const std::vector<std::uint8_t>& row) {
    // Copies exactly the pixels, width * bytes_per_pixel, so the padding behind them in the
    // caller's buffer is left alone.
    std::memcpy(out, row.data(), row.size());
  };
  // The bars and the ramp fill the whole row and return, so no shape is painted over them.
  if (py >= 0.5 && py < 2.5) return copy(rows.bars);
  if (py >= 2.75 && py < 3.75) return copy(rows.ramp);
  copy(OnGrid(py) ? rows.line : rows.grid);
  // Fills page x range [x0, x1) inches of this row with a colour.
  auto span = [&](double x0, double x1, Rgb c) {
    // The first pixel whose centre is at or after x0. At 300 dpi from the left edge, 0.75 to 2.75
    // inches gives [225, 825), and spans that touch share no pixel.
    const int a = std::max(0, static_cast<int>(std::ceil((x0 - g_.left) * g_.x_dpi - 0.5)));
    const int b = std::min(w, static_cast<int>(std::ceil((x1 - g_.left) * g_.x_dpi - 0.5)));
    if (a < b) Put(rows, c, a, b, out);
  };
  const double cx = g_.page_width / 2, cy = 6.25, radius = 2;
  if (std::abs(py - cy) < radius) {
    // Half the circle's chord at this height: 1.2 inches from the centre it is sqrt(4 - 1.44) =
    // 1.6.
    const double half = std::sqrt(radius * radius - (py - cy) * (py - cy));
    span(cx - half, cx + half, Rgb{200, 30, 30});
  }
  // Squares of 0.2 inch, 0.1 inch apart, from 0.25 inch in; as many as fit the page's width.
  if (g_.page_mark > 0 && py >= 0.1 && py < 0.3) {
    for (int i = 0; i < g_.page_mark; ++i) {
      const double x0 = 0.25 + 0.3 * i;
      // An 8.5 inch page has room for 27 squares, so higher image numbers look the same as 27.
      if (x0 + 0.2 > g_.page_width) break;
      span(x0, x0 + 0.2, Rgb{0, 0, 0});
    }
  }
  if (py >= 8.75 && py < 10.75) {
    span(0.75, 2.75, Rgb{30, 60, 200});
    // The triangle widens downwards from its apex: at 9.75 inches half is 0.5, so it is 1 inch
    // wide there.
    const double apex_x = g_.page_width - 1.75, half = (py - 8.75) / 2;
    span(apex_x - half, apex_x + half, Rgb{30, 160, 60});
  }
}

}  // namespace platform::twain::virtual_source
