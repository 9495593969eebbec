/*
 * Pins how raw request text is taken apart into query values, target parts and headers. The
 * parsers report foreign hosts and repeated headers as they find them, which leaves the decision
 * to the caller.
 */
#include "companion/http/http_request.h"

#include <gtest/gtest.h>

namespace companion {
namespace {

TEST(HttpRequest, FormQueryDecoding) {
  // Repeated keys gather in order, while an empty value or a bare key leaves no entry. The broken
  // escape %zz stays as typed; %FF decodes to a byte that is not UTF-8 and becomes U+FFFD, bytes
  // EF BF BD.
  Query query = parse_query("text=red+dog&focus=sharp&focus=%C3%A9&empty=&bare&bad=%zz&bytes=%FF");
  EXPECT_EQ(query["text"], (std::vector<std::string>{"red dog"}));
  EXPECT_EQ(query["focus"], (std::vector<std::string>{"sharp", "\xC3\xA9"}));
  EXPECT_EQ(query.count("empty"), 0u);
  EXPECT_EQ(query.count("bare"), 0u);
  EXPECT_EQ(query["bad"], (std::vector<std::string>{"%zz"}));
  EXPECT_EQ(query["bytes"], (std::vector<std::string>{"\xEF\xBF\xBD"}));
  EXPECT_TRUE(parse_query("").empty());
}

TEST(HttpRequest, TargetSplitting) {
  struct Case {
    const char* target;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
    const char* fragment;
  };
  // "//evil.test" carries a host without a scheme, and the colon in "/a:b/c" does not make one.
  for (const Case& item :
       {Case{"/api/photos?limit=5", "", "", "/api/photos", "limit=5", ""},
        Case{"http://evil.test/x?y#z", "http", "evil.test", "/x", "y", "z"},
        Case{"//evil.test", "", "evil.test", "", "", ""}, Case{"/a:b/c", "", "", "/a:b/c", "", ""},
        Case{"/#token", "", "", "/", "", "token"}}) {
    SCOPED_TRACE(item.target);
    Target target = split_target(item.target);
    EXPECT_EQ(target.scheme, item.scheme);
    EXPECT_EQ(target.host, item.host);
    EXPECT_EQ(target.path, item.path);
    EXPECT_EQ(target.query, item.query);
    EXPECT_EQ(target.fragment, item.fragment);
  }
}

TEST(HttpRequest, HeadParsingKeepsRepeatedHeaders) {
  auto head = parse_request_head("GET / HTTP/1.1\r\nHost: a\r\nhost:  b \r\nX: \r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->values("HOST"), (std::vector<std::string>{"a", "b"}));
  // A header with no value is present and empty, unlike the absent Origin below.
  EXPECT_EQ(head->first("x"), "");
  EXPECT_FALSE(head->first("Origin"));
  for (const char* bad : {"GET /\r\n", "GET / HTTP/2.0\r\n", "GET / HTTP/1.1\r\n folded\r\n",
                          "GET / HTTP/1.1\r\nno colon\r\n", "GET / HTTP/1.1\r\nBad Name: x\r\n"}) {
    EXPECT_FALSE(parse_request_head(bad)) << bad;
  }
}

}  // namespace
}  // namespace companion
