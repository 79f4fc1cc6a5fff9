#include "service/documents/text_recognition.h"

#include <jpeglib.h>
#include <omp.h>
#include <setjmp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/jpeg/jpeg_header.h"

namespace quillet::documents {
namespace {

// libjpeg's error exit must not return into the library: it jumps back here and the error
// becomes an exception outside libjpeg's frames.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void ErrorExit(j_common_ptr info) {
  auto* e = reinterpret_cast<JpegError*>(info->err);
  info->err->format_message(info, e->message);
  longjmp(e->jump, 1);
}

struct File {
  FILE* f;
  ~File() {
    if (f) std::fclose(f);
  }
};

// The picture as 8-bit grey; returns false with `error` set on a broken file.
bool DecodeGrey(const std::filesystem::path& path, std::vector<unsigned char>& pixels, int& width,
                int& height, std::string& error) {
  File file{std::fopen(path.c_str(), "rb")};
  if (!file.f) {
    error = "cannot open the page";
    return false;
  }
  jpeg_decompress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = ErrorExit;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    error = err.message;
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file.f);
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&info);
  width = static_cast<int>(info.output_width);
  height = static_cast<int>(info.output_height);
  pixels.resize(static_cast<std::size_t>(width) * height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels.data() + static_cast<std::size_t>(info.output_scanline) * width;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// Tesseract shares parts of a page out to OpenMP threads, which spin while they wait for work.
// Pages already run side by side on the recognition pool's threads, so with few cores the
// spinning threads take the cores from each other and from the rest of the service: on two
// cores a page took 10.6 s instead of 1.6 s, and four processes recognising at once on four
// cores 287 s instead of 0.6 s. A thread that recognises keeps Tesseract's parallel parts to
// itself (no OpenMP level is active).
void KeepParallelPartsOnThisThread() {
  thread_local const bool kept = [] {
    omp_set_max_active_levels(0);
    return true;
  }();
  static_cast<void>(kept);
}

// One instance per worker thread and language list: starting Tesseract reads its models, which
// costs far more than a page.
tesseract::TessBaseAPI& Engine(const std::string& languages) {
  KeepParallelPartsOnThisThread();
  thread_local std::map<std::string, std::unique_ptr<tesseract::TessBaseAPI>> engines;
  auto& engine = engines[languages];
  if (!engine) {
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    if (api->Init(nullptr, languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
      throw std::runtime_error("text recognition cannot start for " + languages);
    }
    // Its own messages would land on the service's standard error.
    api->SetVariable("debug_file", "/dev/null");
    engine = std::move(api);
  }
  return *engine;
}

}  // namespace

std::vector<std::string> InstalledLanguages() {
  static std::once_flag once;
  static std::vector<std::string> languages;
  std::call_once(once, [] {
    tesseract::TessBaseAPI api;
    // Starting without a language loads nothing and still knows the data folder.
    if (api.Init(nullptr, "", tesseract::OEM_LSTM_ONLY) == 0 || api.GetDatapath() != nullptr) {
      api.GetAvailableLanguagesAsVector(&languages);
    }
    std::erase_if(languages, [](const std::string& l) {
      return l == "osd" || l == "equ" || l.empty() || !std::all_of(l.begin(), l.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
             });
    });
    std::sort(languages.begin(), languages.end());
    api.End();
  });
  return languages;
}

bool IsLanguageList(const std::string& list) {
  if (list.empty() || list.size() > 100) return false;
  const std::vector<std::string> installed = InstalledLanguages();
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = list.find('+', start);
    const std::string one = list.substr(start, plus == std::string::npos ? plus : plus - start);
    if (std::find(installed.begin(), installed.end(), one) == installed.end()) return false;
    if (plus == std::string::npos) return true;
    start = plus + 1;
  }
}

PageText RecognizePage(const std::filesystem::path& jpeg, const std::string& languages) {
  std::vector<unsigned char> pixels;
  PageText page;
  std::string error;
  if (!DecodeGrey(jpeg, pixels, page.width, page.height, error)) {
    throw std::runtime_error("the page is no readable JPEG: " + error);
  }
  tesseract::TessBaseAPI& api = Engine(languages);
  api.SetPageSegMode(tesseract::PSM_AUTO);
  api.SetImage(pixels.data(), page.width, page.height, 1, page.width);
  if (const auto header = platform::jpeg::ReadJpegHeaderOfFile(jpeg); header && header->x_dpi >= 50) {
    api.SetSourceResolution(static_cast<int>(header->x_dpi + 0.5));
  } else {
    api.SetSourceResolution(300);
  }
  if (api.Recognize(nullptr) != 0) {
    api.Clear();
    throw std::runtime_error("text recognition failed");
  }
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    do {
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
      int l = 0, t = 0, r = 0, b = 0;
      if (!text || !it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b)) continue;
      Word w{l, t, r - l, b - t, text.get()};
      std::replace_if(
          w.text.begin(), w.text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; },
          ' ');
      while (!w.text.empty() && w.text.back() == ' ') w.text.pop_back();
      if (!w.text.empty() && w.width > 0 && w.height > 0) page.words.push_back(std::move(w));
    } while (it->Next(tesseract::RIL_WORD));
  }
  api.Clear();
  return page;
}

std::string FormatPageText(const PageText& text) {
  std::string out = std::to_string(text.width) + " " + std::to_string(text.height) + "\n";
  for (const Word& w : text.words) {
    out += std::to_string(w.left) + " " + std::to_string(w.top) + " " + std::to_string(w.width) +
           " " + std::to_string(w.height) + " " + w.text + "\n";
  }
  return out;
}

PageText ParsePageText(const std::string& stored) {
  std::istringstream in(stored);
  PageText page;
  std::string line;
  if (!std::getline(in, line) ||
      std::sscanf(line.c_str(), "%d %d", &page.width, &page.height) != 2 || page.width <= 0 ||
      page.height <= 0) {
    throw std::invalid_argument("not a page's text");
  }
  while (std::getline(in, line)) {
    Word w;
    int used = 0;
    if (std::sscanf(line.c_str(), "%d %d %d %d %n", &w.left, &w.top, &w.width, &w.height, &used) !=
            4 ||
        used <= 0 || static_cast<std::size_t>(used) >= line.size()) {
      throw std::invalid_argument("not a word's line");
    }
    w.text = line.substr(static_cast<std::size_t>(used));
    page.words.push_back(std::move(w));
  }
  return page;
}

}  // namespace quillet::documents
