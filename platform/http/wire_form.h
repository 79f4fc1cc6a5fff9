// What goes on the wire for a reply: status line, headers and body bytes. Pure, so every rule of
// the wire form is tested without sockets.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/message.h"

namespace platform::http {

struct WireReply {
  int status = 200;
  std::string reason = "OK";
  std::string content_type;
  std::string body;          // the bytes, unless `stream`
  bool stream = false;       // the body is the response's ContentStream
  std::uint64_t length = 0;  // Content-Length
  // The body is the response's ContentPipe: Transfer-Encoding chunked instead of a length, or,
  // with `until_close` (an HTTP/1.0 client), neither: the body ends with the connection.
  bool chunked = false;
  bool until_close = false;
  std::vector<std::pair<std::string, std::string>> headers;  // further header lines
};

// UTF-8 text as ISO-8859-1: one byte per character up to U+00FF, "?" for any other character and
// for every byte that is not part of valid UTF-8.
std::string Latin1FromUtf8(std::string_view utf8);

// The Content-Type header for a handler's type: "" gives "text/html; charset=utf-8"; a text/* type
// without a charset gets "; charset=ISO-8859-1"; anything else is sent as it is.
std::string CompleteContentType(std::string_view type);

// The default body for a reply without one: "<HTML><BODY><B>200 OK</B></BODY></HTML>".
std::string DefaultBody(int status, std::string_view reason);

// The reply for what a handler left in `response`: status 200 unless it set ResponseNo, with its
// CustomHeaders. For a stream, `stream_size` is the file's size.
WireReply ReplyFor(const Response& response, std::uint64_t stream_size);

// The empty reply: 200 with the default body; also the answer to methods the handler never sees.
WireReply EmptyReply();

// Status 500 for an error that escaped the handler: the message (absolute paths scrubbed) in UTF-8,
// typed as the handler had chosen, charset utf-8.
WireReply ErrorReply(const Response& response, std::string_view message);

// The reason phrase of a status the handlers use ("OK", "Created", "Not Found", ...); "Unknown"
// for others.
std::string_view ReasonPhrase(int status);

// A reply the server gives on its own (400, 413, 431): the default body for that status.
WireReply StatusReply(int status, std::string_view reason);

// Replaces every absolute path in an error text with its last segment, so that a reply never shows
// where the server's files live.
std::string ScrubAbsolutePaths(std::string_view text);

// Status line and headers, ending with the blank line. Every reply closes the connection.
std::string ResponseHead(const WireReply& reply, std::time_t now);

}  // namespace platform::http
