/*
 * Writes a PDF to a file descriptor in one forward pass: the shared objects first, then for each
 * page its dictionary, the JPEG copied unchanged and a content stream that lays invisible
 * recognised words over the image. Out counts the bytes so that WritePdf can note where each
 * object starts, and the cross-reference table at the end is made from those notes. Titles in the
 * Info object and recognised words pass through Decode and Utf16Hex and become hex strings, which
 * need no escaping. An unreadable page throws midway, leaving a partly written file to the caller.
 */
#include "service/documents/pdf_document.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "service/documents/document_store.h"
#include "platform/jpeg/jpeg_header.h"
#include "service/documents/text_recognition.h"

namespace quillet::documents {
namespace {

// Code points of UTF-8 text; a broken sequence reads as U+FFFD.
std::u32string Decode(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // How many continuation bytes the lead byte announces; -1 for a byte that cannot start a
    // character, such as a stray continuation byte.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + extra >= s.size()) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    // Keeps the payload bits of the lead byte: five, four or three of them for one, two or three
    // extra bytes. C3 A4 gives (3 << 6) | 0x24 = 0xE4.
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    out += ok ? cp : U'\uFFFD';
    // A broken sequence advances by one byte only, so a valid character that starts inside it is
    // still read.
    i += ok ? extra + 1 : 1;
  }
  return out;
}

// UTF-16 code units, as four hex digits each.
std::string Utf16Hex(const std::string& utf8, std::size_t* units) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t n = 0;
  auto unit = [&](unsigned u) {
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(u >> shift) & 15];
    ++n;
  };
  for (char32_t cp : Decode(utf8)) {
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      // U+1F600 less 0x10000 is 0xF600; its upper bits give D83D and its low ten bits DE00, so
      // this character counts as two units.
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? 0xFFFD : cp);
    }
  }
  if (units) *units = n;
  return out;
}

// Fixed notation, because PDF has no exponents. The decimal point stops the stripping of zeros, so
// 100.000 becomes "100" and not "1"; -0.0001 rounds to "-0.000" and ends as "0".
std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", v);
  std::string s(text);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // Control characters are not allowed in XML 1.0.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
    }
  }
  return out;
}

// Buffered output that knows its offset, for the cross-reference table.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  void Put(std::string_view s) {
    // Flushing first keeps the order right when a piece larger than the buffer goes straight to
    // the file below.
    if (buffer_.size() + s.size() > kSize) Flush();
    if (s.size() > kSize) {
      WriteAll(fd_, s.data(), s.size(), "the PDF");
    } else {
      buffer_.append(s);
    }
    // Counts bytes accepted, not bytes flushed, so the offset is right while data still waits in
    // the buffer. It starts at 0, so the descriptor must stand at the start of the file.
    offset_ += s.size();
  }
  // There is no destructor that does this: whatever is still buffered is lost unless the user of
  // Out calls it at the end.
  void Flush() {
    WriteAll(fd_, buffer_.data(), buffer_.size(), "the PDF");
    buffer_.clear();
  }
  std::size_t offset() const { return offset_; }

 private:
  static constexpr std::size_t kSize = 1 << 16;
  int fd_;
  std::string buffer_;
  std::size_t offset_ = 0;
};

// A missing file and an empty one both give an empty string. For the colour profile WritePdf
// treats that as an error; for the font it leaves the embedded file out.
std::string ReadSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// FEFF is the byte order mark that tells readers the string is UTF-16, high byte first: "A"
// becomes <FEFF0041>.
std::string PdfTextString(const std::string& utf8) {
  return "<FEFF" + Utf16Hex(utf8, nullptr) + ">";
}

void WritePdf(int fd, const std::vector<PdfPage>& pages, const PdfOptions& options) {
  // Object numbers are fixed up front, so each page is written once, in order.
  enum : int {
    kCatalog = 1,
    kPages,
    kInfo,
    kFont,
    kCidFont,
    kDescriptor,
    kFontFile,
    kToUnicode,
    kCidToGid,
    kMetadata,
    kIcc,
    kFirstPage
  };
  // Page k takes three numbers from 12 + 3k: the page, its image, its content. Two pages use 12 to
  // 17, so the count is 18 including the reserved object 0.
  const int objects = kFirstPage + 3 * static_cast<int>(pages.size());
  // Zero stands for "not written yet"; no real object starts there because the file header comes
  // first.
  std::vector<std::size_t> offsets(objects, 0);
  Out out(fd);
  auto begin = [&](int n) {
    offsets[n] = out.offset();
    out.Put(std::to_string(n) + " 0 obj\n");
  };
  auto end = [&] { out.Put("\nendobj\n"); };
  auto stream = [&](int n, const std::string& dict, std::string_view data) {
    begin(n);
    // The length covers the data alone, not the line break put before "endstream".
    out.Put("<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n");
    out.Put(data);
    out.Put("\nendstream");
    end();
  };

  bool any_text = false;
  for (const PdfPage& p : pages) any_text = any_text || !p.text_file.empty();
  const std::string font = any_text ? ReadSmallFile(options.font_file) : std::string();
  std::string icc;
  // Checked before the first byte is written, so a missing profile leaves the file untouched.
  if (options.pdfa) {
    icc = ReadSmallFile(options.icc_profile);
    if (icc.empty()) throw std::runtime_error("the sRGB colour profile is not installed");
  }

  char date[32] = "", xmp_date[32] = "";
  std::tm tm{};
  // Both dates come from the same UTC time, which is why their offsets are fixed at zero.
  gmtime_r(&options.created, &tm);
  std::strftime(date, sizeof date, "D:%Y%m%d%H%M%S+00'00'", &tm);
  std::strftime(xmp_date, sizeof xmp_date, "%Y-%m-%dT%H:%M:%S+00:00", &tm);

  // The second line is a comment of bytes above 127, which marks the file as binary for tools that
  // would otherwise treat it as text.
  out.Put(options.pdfa ? "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n" : "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n");

  std::string kids;
  for (std::size_t k = 0; k < pages.size(); ++k) {
    kids += std::to_string(kFirstPage + 3 * k) + " 0 R ";
  }
  begin(kCatalog);
  // The page tree is named by its literal number here and in each page, as the catalog is in the
  // trailer, so reordering the enum breaks these references.
  out.Put("<< /Type /Catalog /Pages 2 0 R");
  if (options.pdfa) {
    out.Put(" /Metadata " + std::to_string(kMetadata) +
            " 0 R /OutputIntents [<< /Type /OutputIntent /S /GTS_PDFA1 "
            "/OutputConditionIdentifier (sRGB IEC61966-2.1) /Info (sRGB IEC61966-2.1) "
            "/DestOutputProfile " +
            std::to_string(kIcc) + " 0 R >>]");
  }
  out.Put(" >>");
  end();
  begin(kPages);
  out.Put("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  end();
  begin(kInfo);
  out.Put("<< /Producer (Quillet) /CreationDate (" + std::string(date) + ")" +
          (options.title.empty() ? "" : " /Title " + PdfTextString(options.title)) + " >>");
  end();

  if (any_text) {
    // A Type 0 font whose codes are UTF-16 units: the ToUnicode map is the identity, so every
    // reader extracts the words as they were recognised, whatever the script.
    begin(kFont);
    out.Put(
        "<< /Type /Font /Subtype /Type0 /BaseFont /GlyphLessFont /Encoding /Identity-H "
        "/DescendantFonts [" +
        std::to_string(kCidFont) + " 0 R] /ToUnicode " + std::to_string(kToUnicode) + " 0 R >>");
    end();
    begin(kCidFont);
    out.Put(
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /GlyphLessFont "
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
        "/FontDescriptor " +
        std::to_string(kDescriptor) + " 0 R /DW 500 /CIDToGIDMap " + std::to_string(kCidToGid) +
        " 0 R >>");
    end();
    begin(kDescriptor);
    out.Put(
        "<< /Type /FontDescriptor /FontName /GlyphLessFont /Flags 5 "
        "/FontBBox [0 0 500 1000] /ItalicAngle 0 /Ascent 1000 /Descent 0 /CapHeight 1000 "
        "/StemV 80" +
        (font.empty() ? std::string() : " /FontFile2 " + std::to_string(kFontFile) + " 0 R") +
        " >>");
    end();
    if (!font.empty()) {
      stream(kFontFile, "/Length1 " + std::to_string(font.size()), font);
    }
    stream(kToUnicode, "",
           "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
           "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
           "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
           "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n"
           "1 beginbfrange\n<0000> <FFFF> <0000>\nendbfrange\n"
           "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n");
    // Every code shows the font's one glyph (1): the text is never seen, only found.
    std::string map(2 * 65536, '\0');
    // Each code has two bytes, high byte first; setting the odd ones makes every entry 0001.
    for (std::size_t i = 1; i < map.size(); i += 2) map[i] = 1;
    stream(kCidToGid, "", map);
  }

  if (options.pdfa) {
    std::string xmp =
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
        "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        "<rdf:Description rdf:about=\"\" xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\">\n"
        "<pdfaid:part>2</pdfaid:part>\n<pdfaid:conformance>B</pdfaid:conformance>\n"
        "</rdf:Description>\n"
        "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">\n"
        "<xmp:CreateDate>" +
        std::string(xmp_date) +
        "</xmp:CreateDate>\n"
        "</rdf:Description>\n"
        "<rdf:Description rdf:about=\"\" xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\">\n"
        "<pdf:Producer>Quillet</pdf:Producer>\n</rdf:Description>\n";
    if (!options.title.empty()) {
      xmp +=
          "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
          "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">" +
          XmlEscape(options.title) + "</rdf:li></rdf:Alt></dc:title>\n</rdf:Description>\n";
    }
    xmp += "</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
    stream(kMetadata, "/Type /Metadata /Subtype /XML", xmp);
    stream(kIcc, "/N 3", icc);
  }

  for (std::size_t k = 0; k < pages.size(); ++k) {
    const PdfPage& p = pages[k];
    const int page = kFirstPage + 3 * static_cast<int>(k);
    const auto header = platform::jpeg::ReadJpegHeaderOfFile(p.jpeg);
    if (!header) throw std::runtime_error("page " + std::to_string(k + 1) + " is no JPEG");
    // A density below 10 is not believed: x falls back to 72 dpi and y to whatever x uses. At 300
    // dpi, 2480 pixels become 2480 * 72 / 300 = 595.2 points.
    const double x_dpi = header->x_dpi >= 10 ? header->x_dpi : 72;
    const double y_dpi = header->y_dpi >= 10 ? header->y_dpi : x_dpi;
    const double w = header->width * 72.0 / x_dpi, h = header->height * 72.0 / y_dpi;

    // An image is drawn as a unit square, so the matrix stretches it to the page size. Q undoes
    // the matrix, otherwise the text after it would be stretched too.
    std::string content = "q " + Number(w) + " 0 0 " + Number(h) + " 0 0 cm /Im0 Do Q\n";
    if (!p.text_file.empty()) {
      const PageText text = ParsePageText(ReadSmallFile(p.text_file));
      // Word boxes are in the recognised image's pixels; the page may differ if it was made
      // at another size, so scale by the stored size.
      const double sx = w / text.width, sy = h / text.height;
      // Render mode 3 draws neither fill nor outline, so the words can be selected and searched
      // over the picture without being seen.
      content += "BT 3 Tr\n";
      for (const Word& word : text.words) {
        std::size_t units = 0;
        // The added space separates neighbouring words when text is extracted.
        const std::string hex = Utf16Hex(word.text + " ", &units);
        const double size = word.height * sy;
        if (size <= 0 || units == 0) continue;
        // Stretched so the word (and the space after it) spans its box.
        const double natural = (units - 1) * 0.5 * size;
        const double scale = natural > 0 ? 100.0 * word.width * sx / natural : 100;
        // Tm sets an absolute position, so words do not depend on each other. PDF measures y from
        // the bottom edge and the boxes from the top, hence h minus the box's lower edge.
        content += "/F1 " + Number(size) + " Tf " + Number(scale) + " Tz 1 0 0 1 " +
                   Number(word.left * sx) + " " + Number(h - (word.top + word.height) * sy) +
                   " Tm <" + hex + "> Tj\n";
      }
      content += "ET\n";
    }

    begin(page);
    // Rotation is brought into 0 to 359, so -90 becomes 270. The viewer turns image and words
    // together, so the word boxes stay in the unturned image's coordinates.
    out.Put("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + Number(w) + " " + Number(h) +
            "] /Rotate " + std::to_string(((p.rotation % 360) + 360) % 360) +
            " /Resources << /XObject << /Im0 " + std::to_string(page + 1) + " 0 R >>" +
            (any_text ? " /Font << /F1 " + std::to_string(kFont) + " 0 R >>" : "") +
            " >> /Contents " + std::to_string(page + 2) + " 0 R >>");
    end();

    const int in = ::open(p.jpeg.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("page " + std::to_string(k + 1) + " cannot be read");
    const off_t size = ::lseek(in, 0, SEEK_END);
    ::lseek(in, 0, SEEK_SET);
    // The JPEG data is embedded as it is, so the colour space must match its number of components.
    const char* colour_space = header->components == 1   ? "/DeviceGray"
                               : header->components == 4 ? "/DeviceCMYK"
                                                         : "/DeviceRGB";
    begin(page + 1);
    out.Put("<< /Type /XObject /Subtype /Image /Width " + std::to_string(header->width) +
            " /Height " + std::to_string(header->height) + " /ColorSpace " + colour_space +
            " /BitsPerComponent 8 /Filter /DCTDecode /Length " + std::to_string(size) +
            " >>\nstream\n");
    char buffer[1 << 16];
    off_t left = size;
    while (left > 0) {
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      // End of file before `size` bytes means the file shrank; going on would break the promised
      // length.
      if (n <= 0) {
        ::close(in);
        throw std::runtime_error("page " + std::to_string(k + 1) + " cannot be read");
      }
      // Cut to what is left, so a file that grew since it was measured adds nothing extra.
      out.Put(std::string_view(buffer, std::min<off_t>(n, left)));
      left -= n;
    }
    ::close(in);
    out.Put("\nendstream");
    end();
    stream(page + 2, "", content);
  }

  // Objects a PDF without text or without PDF/A leaves out are written empty, so the
  // cross-reference table stays one simple section.
  for (int n = 1; n < objects; ++n) {
    // Without text and PDF/A these are objects 4 to 11; with text but no font file, object 7 is
    // among them.
    if (offsets[n] != 0) continue;
    begin(n);
    out.Put("null");
    end();
  }
  // Taken before the table is written, since startxref must point at the word "xref".
  const std::size_t xref = out.offset();
  out.Put("xref\n0 " + std::to_string(objects) + "\n0000000000 65535 f \n");
  for (int n = 1; n < objects; ++n) {
    char entry[24];
    // Each entry must be exactly 20 bytes, the space before the line break included, because
    // readers find entry n by multiplying.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offsets[n]);
    out.Put(entry);
  }
  const std::string id = NewDocumentId();
  // Placed between angle brackets as a hex string, so the id must consist of hex digits. Both
  // halves are equal because the file is new.
  out.Put("trailer\n<< /Size " + std::to_string(objects) + " /Root 1 0 R /Info " +
          std::to_string(kInfo) + " 0 R /ID [<" + id + "> <" + id + ">] >>\nstartxref\n" +
          std::to_string(xref) + "\n%%EOF\n");
  // Writes out the buffered tail, trailer included; the descriptor stays open for the caller to
  // close.
  out.Flush();
}

}  // namespace quillet::documents
