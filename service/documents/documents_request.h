// The parts of a documents request the endpoint reads from the query, and the texts it builds
// from them: pure, so they are tested and fuzzed alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::documents {

// A query parameter, percent-decoded ("+" is a space); "" when absent.
std::string QueryValue(std::string_view query, std::string_view name);
// "1,3:90,2:270" as page numbers with quarter turns; nothing when malformed.
std::optional<std::vector<std::pair<int, int>>> ParsePageList(const std::string& text);
// The name a document's file gets: the page's name without characters that file systems or
// headers refuse, at most 100 bytes, "scan" when nothing is left; ".pdf" appended.
std::string SafeFileName(const std::string& name);
// A string as a JSON string literal.
std::string JsonString(std::string_view text);

}  // namespace quillet::documents
