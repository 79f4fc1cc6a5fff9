// Request values taken from the raw request target. Pure functions over the bytes received, with no
// I/O, so that they can be tested and fuzzed without sockets.
#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// The text before the first "?" of the target (all of it when there is none).
std::string_view TargetPath(std::string_view target);

// The text after the first "?", exactly as received; empty when the target has none.
std::string_view TargetQuery(std::string_view target);

// The request's Document: the path part of the target with every "\" read as "/", the scheme and
// authority of an absolute-form target dropped, then percent-escapes decoded. The decoded bytes are
// read as UTF-8; a byte sequence that is not valid UTF-8 (overlong forms and surrogates included)
// becomes U+FFFD, so the result is always valid UTF-8. "+" stays "+"; an escape that is not "%"
// followed by two hex digits stays as it is.
std::string DecodeDocument(std::string_view target);

// Replaces every sequence of `bytes` that is not valid UTF-8 with U+FFFD.
std::string ValidUtf8(std::string_view bytes);

}  // namespace platform::http
