// The values a request handler reads and the values it sets for the reply.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/body_pipe.h"
#include "platform/sharedfile/shared_file.h"

namespace platform::http {

// Request and Response carry the HTTP component's property names (Document, QueryParams,
// RemoteIP, ContentType, ContentText, ContentStream); their other fields follow the same case.
struct Request {
  std::string Method;       // as received, e.g. "GET"
  std::string Document;     // decoded path, see DecodeDocument
  std::string QueryParams;  // raw text after the first "?"
  std::string RemoteIP;     // dotted-decimal IPv4, or IPv6 in its usual (RFC 5952) form
  std::string RawTarget;    // the request target exactly as received
  std::string Host;         // the Host header as received
  std::string Body;         // the whole request body (bounded by the server's body limit)
  // The handler runs on an event-loop thread (the request was said to be answered without
  // waiting); it may still hand the request to the pool with Response::RunOnPool.
  bool OnEventLoop = false;
  // The request came over TLS.
  bool Secure = false;
};

// What the handler leaves here is the reply. With no type, no text and no stream the client gets
// the empty reply (status 200 with the server's default body).
struct Response {
  // 0: status 200 as described above. Any other status is sent as it is, with the text or stream
  // as its body and an empty body (Content-Length 0) when there is neither.
  int ResponseNo = 0;
  // Further header lines, sent in this order (for instance Location, Retry-After).
  std::vector<std::pair<std::string, std::string>> CustomHeaders;
  std::string ContentType;                 // completed by the wire layer (charset)
  std::optional<std::string> ContentText;  // UTF-8; sent in the charset of the completed type
  // The body, sent in pieces; owned by the response and closed once sent or on failure.
  std::unique_ptr<platform::sharedfile::SharedFile> ContentStream;
  // Instead of a stream: a body a producer makes while it is sent, of a length not known yet
  // (chunked; until the connection closes for an HTTP/1.0 client). Given up when the reply is
  // not sent (HEAD, an error, the client gone).
  std::shared_ptr<BodyPipe> ContentPipe;
  // Set by a handler on an event-loop thread that finds the request is one that may wait after
  // all: nothing else it set counts, and the server runs it again on the handler pool.
  bool RunOnPool = false;
  // Work the client need not wait for (a log line): run on the connection's thread once the
  // whole reply is handed to the kernel, or the connection ended without it, before it is
  // closed. A reply held back for the close (the connection's end in the same segment) reaches
  // the client only after this has run.
  std::function<void()> AfterReply;
};

}  // namespace platform::http
