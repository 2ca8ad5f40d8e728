/*
 * Pins down how Uri parses, normalizes, builds, resolves and encodes URIs. Parsing splits a text
 * into components that stay encoded, and an absent component is kept apart from an empty one.
 * Building goes the other way, from UriParts to a Uri, and escapes what a component cannot hold.
 * Many checks feed a result back through the opposite operation, so parse, build and toString have
 * to agree on one normal form. Text or parts that cannot form a URI end in UriFormatException.
 */
#include "matrix/src/utils/uri.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace matrix {
namespace {

using Parts = UriParts;

TEST(UriTest, ParsesIntoEncodedComponents) {
  struct Case {
    std::string text;
    Parts parts;
  };
  const std::vector<Case> cases = {
      {"https://matrix.example.org", {"https", {}, "matrix.example.org", {}, "", {}, {}}},
      {"HTTPS://Host.Example:8448/a/b?x=1#frag",
       {"https", {}, "Host.Example", 8448, "/a/b", "x=1", "frag"}},
      {"mxc://srv:8448/abc", {"mxc", {}, "srv", 8448, "/abc", {}, {}}},
      {"http://[::1]:8080/x", {"http", {}, "::1", 8080, "/x", {}, {}}},
      {"http://[2001:db8::7]/", {"http", {}, "2001:db8::7", {}, "/", {}, {}}},
      {"http://user:pw@host/", {"http", "user:pw", "host", {}, "/", {}, {}}},
      {"http://a:/x", {"http", {}, "a", {}, "/x", {}, {}}},
      {"matrix:roomid/abc:example.org/e/$ev?via=a&via=b",
       {"matrix", {}, {}, {}, "roomid/abc:example.org/e/$ev", "via=a&via=b", {}}},
      {"mailto:a@b", {"mailto", {}, {}, {}, "a@b", {}, {}}},
      // Relative references.
      {"", {}},
      {"_matrix/client?x=1", {"", {}, {}, {}, "_matrix/client", "x=1", {}}},
      {"/a/b", {"", {}, {}, {}, "/a/b", {}, {}}},
      {"//", {"", {}, "", {}, "", {}, {}}},
      {"///%23alias:server/$event?via=x", {"", {}, "", {}, "/%23alias:server/$event", "via=x", {}}},
      {"?", {"", {}, {}, {}, "", "", {}}},
      {"#", {"", {}, {}, {}, "", {}, ""}},
      // Characters a URI cannot hold are escaped; unreserved escapes are decoded.
      {"https://a/b c?d e#f g", {"https", {}, "a", {}, "/b%20c", "d%20e", "f%20g"}},
      {"https://a/\xc3\xbc", {"https", {}, "a", {}, "/%C3%BC", {}, {}}},
      {"https://a/%41%2f", {"https", {}, "a", {}, "/A%2F", {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Uri::parse(c.text).parts(), c.parts);
  }
}

TEST(UriTest, RefusesWhatIsNoUri) {
  for (const std::string& text : std::vector<std::string>{
           "https://a/b%zz", "x:%zz", "http://[::1/x", "http://[::1]x/", "http://host:65536/",
        "http://a:b/", std::string("http://a/\0b", 11)}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Uri::parse(text), UriFormatException);
    // tryParse turns the same failures into nullopt.
    EXPECT_EQ(Uri::tryParse(text), std::nullopt);
  }
}

TEST(UriTest, TextFormRoundTrips) {
  // These texts are already in normal form, so they must come back byte for byte. That includes
  // the bare "?" of "_matrix/x?", which would be lost if an empty query were treated as absent.
  for (const std::string text : {"https://matrix.example.org", "https://h.org:8448/_matrix/x?a=1&a=2#top",
        "http://[::1]:8080/x", "http://user@host/", "matrix:u/alice:example.org?action=chat",
        "///%23alias:server/$event?via=x", "_matrix/x?", "", "//host", "/a%2Fb/c"}) {
    SCOPED_TRACE(text);
    const Uri uri = Uri::parse(text);
    EXPECT_EQ(uri.toString(), text);
    EXPECT_EQ(Uri::parse(uri.toString()), uri);
  }
}

TEST(UriTest, BuildsFromPartsEscapingWhatEachPartCannotHold) {
  struct Case {
    Parts parts;
    std::string text;
  };
  // Escapes are treated differently by component: a valid escape in a path stays, as "%2F" does,
  // but a "%" in a host is taken literally, so "a%41" becomes "a%2541". A host with a colon is put
  // in brackets.
  const std::vector<Case> cases = {
      {{"https", {}, "h.org", 8448, "/_matrix/media/v3/thumbnail/srv/abc",
        "width=100&method=scale", {}},
       "https://h.org:8448/_matrix/media/v3/thumbnail/srv/abc?width=100&method=scale"},
      // A path below a host always starts with "/".
      {{"https", {}, "h.org", {}, "a/b", {}, {}}, "https://h.org/a/b"},
      {{"http", {}, "::1", 80, "/", {}, {}}, "http://[::1]:80/"},
      // "?" and "#" would end the path; a lone "%" is no escape; valid escapes stay.
      {{"", {}, {}, {}, "a?b#c%zz%2F d", "q#r", "s#t"}, "a%3Fb%23c%25zz%2F%20d?q%23r#s%23t"},
      // A colon in the first segment of a relative path would read as a scheme.
      {{"", {}, {}, {}, "u:x/y:z", {}, {}}, "u%3Ax/y:z"},
      {{"", {}, {}, {}, "_matrix/x", "", {}}, "_matrix/x?"},
      {{"https", {}, "a b", {}, "", {}, {}}, "https://a%20b"},
      {{"https", {}, "a%41", {}, "", {}, {}}, "https://a%2541"},
      {{"http", {}, "fe80::1%eth0", {}, "/", {}, {}}, "http://[fe80::1%25eth0]/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Uri uri = Uri::build(c.parts);
    EXPECT_EQ(uri.toString(), c.text);
    // Parsing the text must give an equal Uri, so build has to leave its components in the form
    // that parse produces.
    EXPECT_EQ(Uri::parse(c.text), uri);
  }
  Parts escapedPath;
  escapedPath.path = "a?b";
  EXPECT_EQ(Uri::build(escapedPath).pathSegments(), (std::vector<std::string>{"a?b"}));

  // In turn: a scheme that starts with a digit, a port above 65535, a path that would read as a
  // host because it starts with "//" without one, and a host with an unclosed bracket.
  for (const Parts& bad : {Parts{"1http", {}, "h", {}, "", {}, {}},
                           Parts{"http", {}, "h", 70000, "", {}, {}},
                           Parts{"", {}, {}, {}, "//x", {}, {}},
                           Parts{"http", {}, "[::1", {}, "", {}, {}}}) {
    EXPECT_THROW(Uri::build(bad), UriFormatException) << bad.scheme << bad.path;
  }
}

TEST(UriTest, PathSegmentsAreDecoded) {
  struct Case {
    std::string text;
    std::vector<std::string> segments;
  };
  // A path of just "/" has no segments, but a slash after a segment adds an empty last one. The
  // path is split before it is decoded, so "%24ev%2Fx" stays one segment, "$ev/x". A "+" is no
  // space in a path.
  const std::vector<Case> cases = {
      {"https://h", {}},
      {"https://h/", {}},
      {"https://h/a/", {"a", ""}},
      {"https://h/%23room%3Aserver/%24ev%2Fx", {"#room:server", "$ev/x"}},
      {"matrix:u/alice:example.org", {"u", "alice:example.org"}},
      {"a+b", {"a+b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Uri::parse(c.text).pathSegments(), c.segments);
  }
  // These segments hold separators or look like escapes. "%41" has to be escaped itself, or it
  // would come back as "A".
  const std::vector<std::string> odd = {"!room:server", "a/b", "c d", "ü", "e?f#g", "%41"};
  Parts parts;
  parts.scheme = "https";
  parts.host = "h";
  parts.path = Uri::makePath(odd);
  EXPECT_EQ(Uri::build(parts).pathSegments(), odd);
}

TEST(UriTest, QueryParametersKeepOrderAndRepeats) {
  // The empty piece between "&&" is dropped, "x" without "=" gets an empty value, and "k=v=w"
  // splits at its first "=" only. Both "+" and "%20" decode to a space.
  const Uri uri = Uri::parse("https://h/?via=a.org&x&via=b.org&&sp=a+b%20c&via=a.org&e=&k=v=w");
  const Uri::QueryParameters expected = {{"via", "a.org"}, {"x", ""},       {"via", "b.org"},
                                         {"sp", "a b c"},  {"via", "a.org"}, {"e", ""},
                                         {"k", "v=w"}};
  EXPECT_EQ(uri.queryParameters(), expected);
  EXPECT_EQ(uri.queryParameterAll("via"), (std::vector<std::string>{"a.org", "b.org", "a.org"}));
  // With repeated names the single lookup returns the first value.
  EXPECT_EQ(uri.queryParameter("via"), "a.org");
  EXPECT_EQ(uri.queryParameter("missing"), std::nullopt);
  EXPECT_TRUE(Uri::parse("https://h/").queryParameters().empty());

  // A space is written as "+", so a literal "+" has to become "%2B". Likewise "&" and "=" inside a
  // value are escaped, or the pair would split when read back.
  const Uri::QueryParameters odd = {
      {"a b", "c+d"}, {"k", "x&y=z"}, {"k", "ü/?#"}, {"empty", ""}};
  Parts parts;
  parts.path = "_matrix/x";
  parts.query = Uri::makeQuery(odd);
  EXPECT_EQ(*parts.query, "a+b=c%2Bd&k=x%26y%3Dz&k=%C3%BC%2F%3F%23&empty=");
  EXPECT_EQ(Uri::build(parts).queryParameters(), odd);
  EXPECT_EQ(Uri::makeQuery({}), "");
}

TEST(UriTest, ResolvesReferencesAgainstABase) {
  struct Case {
    std::string base;
    std::string reference;
    std::string result;
  };
  // For "../c" on "/a/b/", the ".." removes "b" and leaves "/a/c". An empty reference keeps the
  // base's query but drops its fragment, "?y" replaces the query, and a reference with its own
  // scheme replaces the whole base.
  const std::vector<Case> cases = {
      // No path or "/" puts the reference right below the host.
      {"https://h.org", "_matrix/client/v3/sync", "https://h.org/_matrix/client/v3/sync"},
      {"https://h.org/", "_matrix/x", "https://h.org/_matrix/x"},
      // A base path ending in "/" stays; a last segment without it is replaced.
      {"https://h.org/base/", "_matrix/x?a=1", "https://h.org/base/_matrix/x?a=1"},
      {"https://h.org/base/page", "_matrix/x", "https://h.org/base/_matrix/x"},
      {"https://h.org:8448", "_matrix/x?", "https://h.org:8448/_matrix/x?"},
      {"https://h.org/a/b/", "../c", "https://h.org/a/c"},
      {"https://h.org/a?q#f", "#g", "https://h.org/a?q#g"},
      {"https://h.org/a?q#f", "", "https://h.org/a?q"},
      {"https://h.org/a", "?y", "https://h.org/a?y"},
      {"https://h.org/a", "//other.org/x", "https://other.org/x"},
      {"https://h.org/a", "mxc://srv/abc", "mxc://srv/abc"},
      {"https://h.org/", "_matrix/client/v3/rooms/!r%3As/state", "https://h.org/_matrix/client/v3/rooms/!r%3As/state"},
      // A relative base stays relative.
      {"a/b", "c", "a/c"},
      {"/a/b", "../c", "/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.reference);
    EXPECT_EQ(Uri::parse(c.base).resolve(c.reference).toString(), c.result);
  }
}

TEST(UriTest, EncodingHelpers) {
  struct Case {
    std::string text;
    std::string component;
    std::string queryComponent;
  };
  // The query form escapes more than the component form: "!", "*", the quote and the parentheses
  // are escaped too, and a space becomes "+" instead of "%20". Both leave "-", "_", "." and "~"
  // alone. The case with a NUL is given its length so that the text does not end there.
  const std::vector<Case> cases = {
      {"!room:example.org", "!room%3Aexample.org", "%21room%3Aexample.org"},
      {"a/b c", "a%2Fb%20c", "a%2Fb+c"},
      {"-_.!~*'()", "-_.!~*'()", "-_.%21~%2A%27%28%29"},
      {"@+$#?&=%", "%40%2B%24%23%3F%26%3D%25", "%40%2B%24%23%3F%26%3D%25"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
      {std::string("a\0b", 3), "a%00b", "a%00b"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Uri::encodeComponent(c.text), c.component);
    EXPECT_EQ(Uri::encodeQueryComponent(c.text), c.queryComponent);
    EXPECT_EQ(Uri::decodeComponent(c.component), c.text);
    EXPECT_EQ(Uri::decodeQueryComponent(c.queryComponent), c.text);
  }
  EXPECT_EQ(Uri::decodeComponent("a+b"), "a+b");
  EXPECT_EQ(Uri::decodeQueryComponent("a+b"), "a b");
  EXPECT_THROW(Uri::decodeComponent("%zz"), UriFormatException);
  // An escape cut short by the end of the text is refused like one with wrong digits.
  EXPECT_THROW(Uri::decodeComponent("abc%4"), UriFormatException);
}

TEST(UriTest, EmptyUri) {
  EXPECT_TRUE(Uri().empty());
  EXPECT_EQ(Uri().toString(), "");
  EXPECT_EQ(Uri::parse(""), Uri());
  // The host of "//" is empty but present, which is enough to make the Uri not empty, although
  // host() returns "" for a Uri without a host as well.
  EXPECT_FALSE(Uri::parse("//").empty());
  EXPECT_EQ(Uri().host(), "");
  EXPECT_EQ(Uri().port(), std::nullopt);
}

}  // namespace
}  // namespace matrix
