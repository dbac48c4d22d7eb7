#include "platform/url/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::url {
namespace {

struct Case {
  std::string input;
  std::string base;      // empty: parsed on its own
  std::string expected;  // serialised result; empty: must fail
};

// Cases after the WHATWG rules (the standard's own examples and the shapes pages use).
const std::vector<Case> kCases = {
    // Scheme and host normalisation, default ports.
    {"HTTP://EXAMPLE.com/", "", "http://example.com/"},
    {"http://example.com", "", "http://example.com/"},
    {"https://example.com:443/x", "", "https://example.com/x"},
    {"http://example.com:8080/x", "", "http://example.com:8080/x"},
    {"http://example.com:/x", "", "http://example.com/x"},
    {"ws://h:80/", "", "ws://h/"},
    {"http://example.com:65536/", "", ""},
    {"http://example.com:8a/", "", ""},
    {"  http://example.com/a\t\nb  ", "", "http://example.com/ab"},
    {"http://user:pa ss@host/", "", "http://user:pa%20ss@host/"},
    {"http://a@b@host/", "", "http://a%40b@host/"},
    {"http://@host/", "", "http://host/"},
    {"http://user@/x", "", ""},
    {"http:///x", "", "http://x/"},
    {"http://", "", ""},
    {"http:\\\\host\\a\\b", "", "http://host/a/b"},
    // Dot segments and percent-encoding of paths, queries, fragments.
    {"http://h/a/./b/../c", "", "http://h/a/c"},
    {"http://h/a/%2e/b/%2E%2e/c", "", "http://h/a/c"},
    {"http://h/../../x", "", "http://h/x"},
    {"http://h/a/..", "", "http://h/"},
    {"http://h/a b\"<>`{}^", "", "http://h/a%20b%22%3C%3E%60%7B%7D%5E"},
    {"http://h/?q=a b'\"#f g`", "", "http://h/?q=a%20b%27%22#f%20g%60"},
    {"http://h/caf\xC3\xA9", "", "http://h/caf%C3%A9"},
    {"http://h/%zz", "", "http://h/%zz"},
    // Hosts: IDNA, IPv4 forms, IPv6 compression, forbidden characters.
    {"http://B\xC3\xBC"
     "cher.example/",
     "", "http://xn--bcher-kva.example/"},
    {"http://%41.com/", "", "http://a.com/"},
    {"http://192.168.0.1/", "", "http://192.168.0.1/"},
    {"http://0x7f.1/", "", "http://127.0.0.1/"},
    {"http://2130706433/", "", "http://127.0.0.1/"},
    {"http://0300.0250.0.1/", "", "http://192.168.0.1/"},
    {"http://1.2.3.256/", "", ""},
    {"http://1.2.3.4.5/", "", ""},
    {"http://[::1]:8080/", "", "http://[::1]:8080/"},
    {"http://[2001:DB8:0:0:1:0:0:1]/", "", "http://[2001:db8::1:0:0:1]/"},
    {"http://[0:0:0:0:0:ffff:192.168.0.1]/", "", "http://[::ffff:c0a8:1]/"},
    {"http://[::1/", "", ""},
    {"http://[1::2::3]/", "", ""},
    {"http://exa mple.com/", "", ""},
    {"http://exa<mple.com/", "", ""},
    // Non-special and opaque URLs.
    {"mailto:someone@example.com", "", "mailto:someone@example.com"},
    {"data:image/png;base64,AAAA", "", "data:image/png;base64,AAAA"},
    {"foo://Host/a/../b", "", "foo://Host/b"},
    {"file:///home/u/x.html", "", "file:///home/u/x.html"},
    {"file://localhost/etc", "", "file:///etc"},
    // Relative references against a base.
    {"pic.png", "http://h.com/articles/one", "http://h.com/articles/pic.png"},
    {"/pic.png", "http://h.com/articles/one", "http://h.com/pic.png"},
    {"//cdn.example/x.png", "https://h.com/a", "https://cdn.example/x.png"},
    {"?q=1", "http://h.com/a/b?x", "http://h.com/a/b?q=1"},
    {"#top", "http://h.com/a/b?x", "http://h.com/a/b?x#top"},
    {"", "http://h.com/a/b?x#f", "http://h.com/a/b?x"},
    {"../up.png", "http://h.com/a/b/c", "http://h.com/a/up.png"},
    {"../../../../up.png", "http://h.com/a/b", "http://h.com/up.png"},
    {".", "http://h.com/a/b", "http://h.com/a/"},
    {"\\\\other\\x", "http://h.com/a", "http://other/x"},
    {"http:rel", "http://h.com/a/b", "http://h.com/a/rel"},
    {"https:rel", "http://h.com/a/b", "https://rel/"},
    {"mailto:x", "http://h.com/", "mailto:x"},
    {"x", "mailto:a@b", ""},
    {"#f", "mailto:a@b", "mailto:a@b#f"},
    {"example.com", "", ""},
    {"/only/path", "", ""},
};

TEST(Url, ParsesAndResolvesByTheStandardRules) {
  for (const auto& c : kCases) {
    tl::expected<Url, std::string> result;
    if (c.base.empty()) {
      result = Url::parse(c.input);
    } else {
      auto base = Url::parse(c.base);
      ASSERT_TRUE(base) << c.base;
      result = base->join(c.input);
    }
    if (c.expected.empty()) {
      EXPECT_FALSE(result) << c.input << " gave " << result->href();
    } else {
      ASSERT_TRUE(result) << c.input << ": " << result.error();
      EXPECT_EQ(result->href(), c.expected) << c.input << " against '" << c.base << "'";
    }
  }
}

TEST(Url, ExposesComponents) {
  auto u = Url::parse("https://User:Pw@Sub.Example.ORG:8443/p/a%20th?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "User");
  EXPECT_EQ(u->password(), "Pw");
  EXPECT_EQ(u->host(), "sub.example.org");
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->path(), "/p/a%20th");
  EXPECT_EQ(u->query(), std::optional<std::string>("q=1"));
  EXPECT_EQ(u->fragment(), std::optional<std::string>("frag"));

  auto mail = Url::parse("mailto:a@b.c");
  ASSERT_TRUE(mail);
  EXPECT_FALSE(mail->has_host());
  EXPECT_EQ(mail->path(), "a@b.c");
}

TEST(Url, RelativeWithoutBaseHasItsOwnError) {
  auto u = Url::parse("example.com/page");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), kRelativeWithoutBase);
}

}  // namespace
}  // namespace platform::url
