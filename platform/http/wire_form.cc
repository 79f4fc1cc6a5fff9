/*
 * Turns what a handler left in a Response, or an error message, into a WireReply, and a WireReply
 * into the status line and headers. For text, ReplyFor settles the content type first, encodes the
 * body in the charset that type names, and takes the length last, from the encoded bytes. A stream
 * or a pipe is not read here: the reply carries only a flag and, for a stream, the size given by
 * the caller. ResponseHead then chooses the body's framing from those flags. No state outlives a
 * call except the date text that ResponseHead keeps per thread.
 */
#include "platform/http/wire_form.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "platform/ascii.h"
#include "platform/http/request_decode.h"

namespace platform::http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return platform::EqualsIgnoreAsciiCase(a, b);
}

// The value of the charset parameter of a media type, "" when it has none.
std::string_view CharsetOf(std::string_view type) {
  // Each turn cuts the view just past a semicolon and looks for the next, so the last parameter
  // runs to the end of the text. From text/html; charset="utf-8" the result is utf-8 without its
  // quotes. The result points into the caller's text and must not outlive it.
  std::size_t semi = type.find(';');
  while (semi != std::string_view::npos) {
    type.remove_prefix(semi + 1);
    semi = type.find(';');
    std::string_view param = Trim(type.substr(0, semi));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && EqualsNoCase(Trim(param.substr(0, eq)), "charset")) {
      std::string_view value = Trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return {};
}

std::string_view MediaType(std::string_view type) { return Trim(type.substr(0, type.find(';'))); }

bool IsPathStart(std::string_view text, std::size_t i) {
  if (text[i] != '/') return false;
  if (i == 0) return true;
  const char p = text[i - 1];
  return p == ' ' || p == '\t' || p == '"' || p == '\'' || p == '[' || p == '(' || p == '=' ||
         p == '\n';
}

bool EndsPath(char c) {
  return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == ']' || c == ')' || c == ',' ||
         c == '\n' || c == '\r';
}

}  // namespace

std::string Latin1FromUtf8(std::string_view utf8) {
  // ASCII reads the same in both.
  if (std::all_of(utf8.begin(), utf8.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(utf8);
  }
  const std::string valid = ValidUtf8(utf8);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto b0 = static_cast<unsigned char>(valid[i]);
    std::size_t len = 1;
    // For three and four byte characters this stays the lead byte, which is below 0x100, so the
    // output step has to test the length as well as the value.
    unsigned cp = b0;
    if (b0 >= 0xF0) {
      len = 4;
    } else if (b0 >= 0xE0) {
      len = 3;
    } else if (b0 >= 0xC0) {
      len = 2;
      // Reading the next byte is in range because `valid` holds only whole characters. C3 A9 gives
      // (3 << 6) | 0x29 = 0xE9, which is kept; C4 80 gives 0x100, which becomes "?".
      cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(valid[i + 1]) & 0x3Fu);
    }
    // U+FFFD from an invalid byte lands here too and becomes "?".
    out += (len <= 2 && cp <= 0xFF) ? static_cast<char>(cp) : '?';
    i += len;
  }
  return out;
}

std::string CompleteContentType(std::string_view type) {
  type = Trim(type);
  if (type.empty()) return "text/html; charset=utf-8";
  if (CharsetOf(type).empty() && MediaType(type).substr(0, 5) == "text/") {
    return std::string(type) + "; charset=ISO-8859-1";
  }
  return std::string(type);
}

std::string DefaultBody(int status, std::string_view reason) {
  return "<HTML><BODY><B>" + std::to_string(status) + " " + std::string(reason) +
         "</B></BODY></HTML>";
}

WireReply EmptyReply() { return StatusReply(200, "OK"); }

WireReply StatusReply(int status, std::string_view reason) {
  WireReply r;
  r.status = status;
  r.reason = std::string(reason);
  r.content_type = "text/html; charset=utf-8";
  r.body = DefaultBody(status, reason);
  r.length = r.body.size();
  return r;
}

// A status that is not listed still goes out with its number: a handler's 403 reads "403 Unknown".
// StatusReply takes its phrase from the caller instead.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

namespace {

WireReply PlainReplyFor(const Response& response, std::uint64_t stream_size) {
  // When both are set, the stream wins over the pipe, and either wins over the text.
  if (response.ContentPipe && !response.ContentStream) {
    WireReply r;
    r.content_type = CompleteContentType(response.ContentType);
    r.chunked = true;
    return r;
  }
  if (response.ContentStream) {
    WireReply r;
    r.content_type = CompleteContentType(response.ContentType);
    r.stream = true;
    r.length = stream_size;
    return r;
  }
  // The handler's ContentType is dropped here, since the default body is HTML. ReplyFor comes this
  // way only when ResponseNo is 0.
  if (!response.ContentText || response.ContentText->empty()) return EmptyReply();
  WireReply r;
  r.content_type = CompleteContentType(response.ContentType);
  // The completed type decides, so text/plain without a charset is sent as ISO-8859-1, and so is a
  // type that names no charset at all, such as application/json.
  r.body = EqualsNoCase(CharsetOf(r.content_type), "utf-8") ? ValidUtf8(*response.ContentText)
                                                            : Latin1FromUtf8(*response.ContentText);
  r.length = r.body.size();
  return r;
}

}  // namespace

WireReply ReplyFor(const Response& response, std::uint64_t stream_size) {
  WireReply r;
  if (response.ResponseNo == 0 || response.ContentStream || response.ContentPipe ||
      (response.ContentText && !response.ContentText->empty())) {
    r = PlainReplyFor(response, stream_size);
  } else {
    // A status of the handler's own with nothing to say: no default body.
    r.content_type = CompleteContentType(response.ContentType);
  }
  // Runs after the body is chosen, because PlainReplyFor leaves the status at 200.
  if (response.ResponseNo != 0) {
    r.status = response.ResponseNo;
    r.reason = std::string(ReasonPhrase(r.status));
  }
  r.headers = response.CustomHeaders;
  return r;
}

WireReply ErrorReply(const Response& response, std::string_view message) {
  WireReply r;
  r.status = 500;
  r.reason = "Internal Server Error";
  // The handler's parameters are cut off, so its own charset cannot contradict the UTF-8 body:
  // "text/plain; charset=ISO-8859-1" becomes "text/plain; charset=utf-8".
  const std::string_view chosen = MediaType(response.ContentType);
  r.content_type =
      chosen.empty() ? "text/html; charset=utf-8" : std::string(chosen) + "; charset=utf-8";
  r.body = ValidUtf8(ScrubAbsolutePaths(message));
  if (r.body.empty()) r.body = DefaultBody(r.status, r.reason);
  r.length = r.body.size();
  return r;
}

std::string ScrubAbsolutePaths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!IsPathStart(text, i)) {
      out += text[i++];
      continue;
    }
    // The slash at `i` does not end a path, so `end` moves past it and every turn makes progress.
    std::size_t end = i;
    while (end < text.size() && !EndsPath(text[end])) ++end;
    // For "open /srv/data/a.txt: denied" the run is "/srv/data/a.txt:", as a colon does not end a
    // path, and "a.txt:" is written. Trailing slashes go first, so "/srv/data/" gives "data".
    std::string_view run = text.substr(i, end - i);
    while (!run.empty() && run.back() == '/') run.remove_suffix(1);
    // Nothing but slashes: there is no last segment, so they are copied as they stand.
    if (run.empty()) {
      out += text.substr(i, end - i);
    } else {
      out += run.substr(run.rfind('/') + 1);
    }
    i = end;
  }
  return out;
}

std::string ResponseHead(const WireReply& reply, std::time_t now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The date's text is made once a second per thread: a busy server writes it for every reply.
  thread_local std::time_t date_of = -1;
  thread_local char date[40];
  if (now != date_of) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(date, sizeof date, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                  tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    date_of = now;
  }
  std::string head;
  head.reserve(160 + reply.content_type.size());
  head.append("HTTP/1.1 ").append(std::to_string(reply.status)).append(" ");
  head.append(reply.reason).append("\r\nConnection: close\r\nContent-Type: ");
  head.append(reply.content_type);
  // Chunked with `until_close` matches neither branch, so the head then gives no length and no
  // transfer encoding.
  if (reply.chunked && !reply.until_close) {
    head.append("\r\nTransfer-Encoding: chunked");
  } else if (!reply.chunked) {
    head.append("\r\nContent-Length: ").append(std::to_string(reply.length));
  }
  head.append("\r\nDate: ").append(date).append("\r\n");
  for (const auto& [name, value] : reply.headers) {
    // A line break in a handler's header would start a header (or a body) of its own.
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      // Only this header is left out; the reply still goes out with the others. A colon is refused
      // in the name alone, where it would move the split between name and value.
      continue;
    }
    head += name + ": " + value + "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace platform::http
