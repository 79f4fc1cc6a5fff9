/*
 * Checks how a handler's Response becomes what goes on the wire, by calling the conversion
 * functions directly with no server or socket. ReplyFor and ErrorReply each turn a Response into a
 * WireReply holding status, type, body and length, and ResponseHead then renders that reply's
 * status line and headers as text. The smaller text helpers are tested on their own as well. The
 * tests share no state, so their order does not matter.
 */
#include "platform/http/wire_form.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

TEST(Latin1FromUtf8, OneBytePerCharacterAndQuestionMarkAboveFF) {
  EXPECT_EQ(Latin1FromUtf8("plain"), "plain");
  // C3 A9 is U+00E9 and becomes the single byte E9; C3 BF is U+00FF, the highest character that
  // still fits in one byte.
  EXPECT_EQ(Latin1FromUtf8("caf\xC3\xA9 \xC3\xBF"), "caf\xE9 \xFF");
  // Sequences of three, four and two bytes each give one question mark, not one per byte. C4 80 is
  // U+0100, the first character past the limit.
  EXPECT_EQ(Latin1FromUtf8("\xE2\x82\xAC|\xF0\x9F\x98\x80|\xC4\x80"), "?|?|?");
  // FF can't occur in UTF-8: it costs one question mark and the b after it survives. The literal
  // is split because \xFFb would be read as one hex escape.
  EXPECT_EQ(Latin1FromUtf8("a\xFF"
                           "b"),
            "a?b");
}

TEST(CompleteContentType, AddsTheCharsetTheClientIsToldOf) {
  EXPECT_EQ(CompleteContentType(""), "text/html; charset=utf-8");
  EXPECT_EQ(CompleteContentType("text/html"), "text/html; charset=ISO-8859-1");
  EXPECT_EQ(CompleteContentType("text/plain"), "text/plain; charset=ISO-8859-1");
  EXPECT_EQ(CompleteContentType("application/json"), "application/json");
  EXPECT_EQ(CompleteContentType("image/jpeg"), "image/jpeg");
  EXPECT_EQ(CompleteContentType("text/html; charset=utf-8"), "text/html; charset=utf-8");
}

TEST(ReplyFor, NothingSetIsTheEmptyReplyOf39Bytes) {
  const WireReply r = ReplyFor(Response{}, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<HTML><BODY><B>200 OK</B></BODY></HTML>");
  EXPECT_EQ(r.length, 39u);
}

TEST(ReplyFor, JsonTextIsSentAsLatin1WithItsByteLength) {
  Response response;
  response.ContentType = "application/json";
  response.ContentText = "{\"a\":\"\xC3\xA9\xE2\x82\xAC\"}";
  const WireReply r = ReplyFor(response, 0);
  EXPECT_EQ(r.content_type, "application/json");
  // The length must be counted after conversion: the text is 13 bytes as UTF-8 but 10 as sent.
  EXPECT_EQ(r.body, "{\"a\":\"\xE9?\"}");
  EXPECT_EQ(r.length, r.body.size());
}

TEST(ReplyFor, TextInAUtf8TypeStaysUtf8) {
  Response response;
  // No type is set, so the reply takes the UTF-8 default and the text must not be converted.
  response.ContentText = "\xE2\x82\xAC";
  EXPECT_EQ(ReplyFor(response, 0).body, "\xE2\x82\xAC");
}

TEST(ErrorReply, KeepsTheChosenTypeWithUtf8AndHidesPaths) {
  Response response;
  response.ContentType = "image/jpeg";
  WireReply r =
      ErrorReply(response, "cannot open /srv/quillet/docroot/tmp/x.jpg: busy \xE2\x82\xAC");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.reason, "Internal Server Error");
  // The message goes out as UTF-8, so even an image type gets the charset here, though
  // CompleteContentType leaves such a type alone.
  EXPECT_EQ(r.content_type, "image/jpeg; charset=utf-8");
  EXPECT_EQ(r.body, "cannot open x.jpg: busy \xE2\x82\xAC");
  EXPECT_EQ(ErrorReply(Response{}, "x").content_type, "text/html; charset=utf-8");
  response.ContentType = "text/html; charset=ISO-8859-1";
  EXPECT_EQ(ErrorReply(response, "x").content_type, "text/html; charset=utf-8");
}

TEST(ScrubAbsolutePaths, LeavesOnlyTheLastSegment) {
  EXPECT_EQ(ScrubAbsolutePaths("filesystem error: [/a/b/c.txt] [/d/]"),
            "filesystem error: [c.txt] [d]");
  EXPECT_EQ(ScrubAbsolutePaths("'/etc/passwd' and \"/x\""), "'passwd' and \"x\"");
  // Media types and fractions are not paths.
  EXPECT_EQ(ScrubAbsolutePaths("text/html 1/2 / ok"), "text/html 1/2 / ok");
}

TEST(ResponseHead, ClosesEveryConnectionAndCountsTheBody) {
  WireReply r = EmptyReply();
  const std::string head = ResponseHead(r, 0);
  EXPECT_EQ(head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nContent-Length: 39\r\n"), std::string::npos);
  // The second argument is the time for the Date line; a fixed 0 gives the epoch and keeps the
  // result repeatable.
  EXPECT_NE(head.find("\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

TEST(ReplyFor, AStatusOfTheHandlersOwnKeepsItsBodyOrHasNone) {
  Response not_found;
  not_found.ResponseNo = 404;
  WireReply r = ReplyFor(not_found, 0);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.reason, "Not Found");
  // Unlike the 200 with nothing set, no HTML page is made up for this status.
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.length, 0u);

  Response busy;
  busy.ResponseNo = 503;
  busy.ContentType = "text/plain; charset=utf-8";
  busy.ContentText = "later";
  busy.CustomHeaders.emplace_back("Retry-After", "2");
  r = ReplyFor(busy, 0);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "later");
  EXPECT_EQ(r.length, 5u);
  const std::string head = ResponseHead(r, 0);
  EXPECT_EQ(head.substr(0, 34), "HTTP/1.1 503 Service Unavailable\r\n");
  EXPECT_NE(head.find("\r\nRetry-After: 2\r\n"), std::string::npos);
}

TEST(ResponseHead, AHeaderWithALineBreakIsLeftOut) {
  WireReply r = EmptyReply();
  // A line break in a value or a name drops the whole header, since what follows the break would
  // otherwise stand as a header line of its own; the sound header after them must still go out.
  r.headers = {{"Location", "/a\r\nSet-Cookie: x=1"}, {"Bad\nName", "v"}, {"Retry-After", "1"}};
  const std::string head = ResponseHead(r, 0);
  EXPECT_EQ(head.find("Set-Cookie"), std::string::npos);
  EXPECT_EQ(head.find("Location"), std::string::npos);
  EXPECT_EQ(head.find("Bad"), std::string::npos);
  EXPECT_NE(head.find("\r\nRetry-After: 1\r\n"), std::string::npos);
}

}  // namespace
}  // namespace platform::http
