// The virtual scanner's test page: colour bars, a grey ramp, a one-inch grid and large shapes on
// a page of the configured size, rendered for a frame of it at a resolution. Rows are computed
// directly into the caller's buffer (tables per column, spans per row), so a Letter page at
// 600 dpi colour takes well under a second.
#pragma once

#include <cstdint>
#include <vector>

namespace platform::twain::virtual_source {

struct PageGeometry {
  double page_width = 8.5, page_height = 11.69;  // inches
  double left = 0, top = 0;                      // frame origin on the page, inches
  double x_dpi = 300, y_dpi = 300;
  int width = 0, height = 0;  // pixels of the frame
};

class TestPage {
 public:
  explicit TestPage(const PageGeometry& g);

  // Writes row `y` (0 = top of the frame): width × 3 bytes (BGR when `bgr`, else RGB) for
  // colour, width bytes of grey otherwise.
  void RenderRow(int y, bool colour, bool bgr, std::uint8_t* out) const;

  const PageGeometry& geometry() const { return g_; }

 private:
  struct Rgb {
    std::uint8_t r, g, b;
  };
  void RenderRgbRow(int y, Rgb* row) const;

  PageGeometry g_;
  std::vector<Rgb> bar_colour_;     // per column
  std::vector<std::uint8_t> ramp_;  // per column
  std::vector<bool> grid_column_;   // per column: on a vertical grid line
};

}  // namespace platform::twain::virtual_source
