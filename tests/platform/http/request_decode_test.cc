#include "platform/http/request_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

struct TargetCase {
  std::string target;
  std::string document;
  std::string query;
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << '"' << c.target << '"'; }

class TargetDecoding : public testing::TestWithParam<TargetCase> {};

TEST_P(TargetDecoding, GivesDocumentAndRawQuery) {
  const TargetCase& c = GetParam();
  EXPECT_EQ(DecodeDocument(c.target), c.document);
  EXPECT_EQ(TargetQuery(c.target), c.query);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, TargetDecoding,
    testing::Values(TargetCase{"/", "/", ""}, TargetCase{"/index.html", "/index.html", ""},
                    TargetCase{"/cmd?GETPAR", "/cmd", "GETPAR"},
                    // Only the first "?" splits; the query is never decoded and keeps its "+".
                    TargetCase{"/a?b?c", "/a", "b?c"},
                    TargetCase{"/x?GETPAR%3B", "/x", "GETPAR%3B"},
                    TargetCase{"/x?a+b%20c", "/x", "a+b%20c"}, TargetCase{"/x?", "/x", ""},
                    TargetCase{"/a+b%20c", "/a+b c", ""},
                    // A raw backslash is a slash; an encoded one is decoded after that and stays.
                    TargetCase{"\\tmp\\x.jpg", "/tmp/x.jpg", ""},
                    TargetCase{"/tmp/..%5C..%5Csecret.txt", "/tmp/..\\..\\secret.txt", ""},
                    TargetCase{"/%2e%2E/x", "/../x", ""},
                    // Absolute form: the path alone.
                    TargetCase{"http://host:8001/tmp/a.jpg?GETPAR", "/tmp/a.jpg", "GETPAR"},
                    TargetCase{"HTTP://host", "/", ""}, TargetCase{"http:\\\\host\\x", "/x", ""},
                    TargetCase{"index.html", "index.html", ""},
                    // Decoded bytes are UTF-8; what is not becomes U+FFFD, overlong dots included.
                    TargetCase{"/%C3%A9t%C3%A9", "/\xC3\xA9t\xC3\xA9", ""},
                    TargetCase{"/%E9", "/\xEF\xBF\xBD", ""},
                    TargetCase{"/%C0%AE%C0%AE/x",
                               "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD/x", ""},
                    TargetCase{"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""},
                    TargetCase{"/%F0%9F%98%80", "/\xF0\x9F\x98\x80", ""},
                    // Broken escapes stay as they are.
                    TargetCase{"/%zz%4", "/%zz%4", ""}, TargetCase{"/%", "/%", ""},
                    TargetCase{"/a%00b", std::string("/a\0b", 4), ""}),
    [](const auto& info) { return "target" + std::to_string(info.index); });

TEST(ValidUtf8, KeepsValidTextAndReplacesEachBadByte) {
  EXPECT_EQ(ValidUtf8("abc \xE2\x82\xAC"), "abc \xE2\x82\xAC");
  EXPECT_EQ(ValidUtf8("\xFF\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ValidUtf8("\xF4\x90\x80\x80"),  // above U+10FFFF
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace platform::http
