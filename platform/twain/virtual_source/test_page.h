// The virtual scanner's test page: colour bars, a grey ramp, a one-inch grid and large shapes on
// a page of the configured size, rendered for a frame of it at a resolution. A row is one of a
// few rows made beforehand in each pixel format, copied into the caller's buffer with the spans
// of the shapes filled in, so a page costs little more than writing its bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::twain::virtual_source {

struct PageGeometry {
  double page_width = 8.5, page_height = 11.69;  // inches
  double left = 0, top = 0;                      // frame origin on the page, inches
  double x_dpi = 300, y_dpi = 300;
  int width = 0, height = 0;  // pixels of the frame
  // Images of a batch carry their number as that many black squares along the top edge, so
  // that order and completeness can be checked; 0 (the glass) draws none.
  int page_mark = 0;
};

// A picture to scan instead of the test page, covering the whole page: rows of RGB pixels.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};
// Reads an 8-bit binary PNM (P5 grey or P6 colour); nothing when the file is not one.
std::shared_ptr<const Picture> LoadPicture(const std::string& path);

class TestPage {
 public:
  explicit TestPage(const PageGeometry& g, std::shared_ptr<const Picture> picture = nullptr);

  // Writes row `y` (0 = top of the frame): width × 3 bytes (BGR when `bgr`, else RGB) for
  // colour, width bytes of grey otherwise.
  void RenderRow(int y, bool colour, bool bgr, std::uint8_t* out) const;

  const PageGeometry& geometry() const { return g_; }

 private:
  struct Rgb {
    std::uint8_t r, g, b;
  };
  // The rows that the page is made of, in one pixel format: a row is one of them, copied, with
  // the spans of the shapes filled in.
  struct Rows {
    int bytes_per_pixel = 3;
    bool bgr = false;
    std::vector<std::uint8_t> bars, ramp, grid, line;
  };
  void MakeRows(Rows& rows, bool colour, bool bgr) const;
  void Put(const Rows& rows, Rgb colour, int a, int b, std::uint8_t* out) const;

  PageGeometry g_;
  std::vector<Rgb> bar_colour_;     // per column
  std::vector<std::uint8_t> ramp_;  // per column
  std::vector<bool> grid_column_;   // per column: on a vertical grid line

  std::shared_ptr<const Picture> picture_;
  std::vector<int> picture_column_;  // per column: the picture's column
  Rows rgb_, bgr_, grey_;
};

}  // namespace platform::twain::virtual_source
