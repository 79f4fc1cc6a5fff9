// The text of a page, recognised by Tesseract: each word with its box in the image's pixels.
// Stored beside the page as a small text file, so a PDF built later, or after a restart, uses it
// without recognising the page again.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillet::documents {

struct Word {
  int left = 0, top = 0, width = 0, height = 0;  // pixels, from the image's top-left corner
  std::string text;                              // UTF-8, no line breaks
};

struct PageText {
  int width = 0, height = 0;  // the image's size in pixels
  std::vector<Word> words;
};

// The languages Tesseract has data for here ("eng", "deu", ...), the script detector left out.
std::vector<std::string> InstalledLanguages();

// Whether `languages` is a "+"-joined list of installed languages ("eng+deu"); such a text is
// also safe as part of a file name.
bool IsLanguageList(const std::string& languages);

// Decodes the JPEG (as grey, one row at a time) and recognises its words. Throws
// std::runtime_error when the file is no readable JPEG or Tesseract cannot start. Uses a
// Tesseract instance kept per thread and language list.
PageText RecognizePage(const std::filesystem::path& jpeg, const std::string& languages);

// The stored form: a first line "width height", then one "left top width height text" per word.
std::string FormatPageText(const PageText& text);
// Throws std::invalid_argument on a text not in that form.
PageText ParsePageText(const std::string& stored);

}  // namespace quillet::documents
