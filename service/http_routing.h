// Routing decisions of the request handler: which file a request names, the type it is sent with,
// and the form of the query a command is read from. Pure, so they are tested and fuzzed alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// The reply to every command while the running gate is closed.
inline constexpr std::string_view kNotRunningReply =
    R"({"res":"99","error":"Server is not running!"})";

// Files under docroot whose names end in this are still being written (a scan, its finishing):
// they are never sent, and a request for one is read as a command.
inline constexpr std::string_view kUnservedSuffix = ".part";

// The file a Document names inside `docroot`, once "." and ".." are applied with "/" and "\" both
// separating segments: "/" means index.html. Nothing when the path leaves docroot, ends in a
// separator, "." or ".." (a folder), or holds a NUL. Lexical only; the disk is not looked at.
std::optional<std::filesystem::path> ContainedFilePath(const std::filesystem::path& docroot,
                                                       std::string_view document);

// The same file as a path relative to docroot, its segments joined by "/", from docroot's text
// as DocrootText gives it; a server computes that text once instead of for every request.
std::string DocrootText(const std::filesystem::path& docroot);
std::optional<std::string> ContainedRelativePath(std::string_view docroot_text,
                                                 std::string_view document);

// The content type a file gets from its extension, compared exactly: "image/jpeg" for .jpg, .gif
// and .png, "text/html" for .htm and .html, "" otherwise.
std::string ContentTypeForFile(const std::filesystem::path& file);

// Whether a Document is the eSCL endpoint's: "/eSCL" or a path below it, compared exactly.
bool IsEsclDocument(std::string_view document);

// Whether a Document is the scan page's documents': "/documents" or a path below it.
bool IsDocumentsDocument(std::string_view document);

// "a" to "z" turned into "A" to "Z"; every other byte unchanged.
std::string UpperAscii(std::string_view text);

}  // namespace quillet
