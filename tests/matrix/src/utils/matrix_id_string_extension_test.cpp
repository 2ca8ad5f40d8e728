/*
 * Checks how Matrix identifiers such as "@alice:example.org" are validated, split into their
 * parts, and read out of longer references. Validation has a plain and a strict level, and the
 * strict one also looks at the form of the server name. The reference tests feed matrix: URIs,
 * matrix.to links and bare identifiers through one parser and expect the same kind of result from
 * each. The tests are tables of inputs with expected answers, and a trace names the failing row.
 */
#include "matrix/src/utils/matrix_id_string_extension.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace matrix {
namespace {

using Results = MatrixIdentifierStringExtensionResults;

// The expected answers of the two levels for one id. Strict narrows plain, so a row with strict
// true and plain false would make no sense.
struct ValidityCase {
  std::string id;
  bool plain;
  bool strict;
};

// The sigil decides whether a server part is required: "@", "#" and "+" need a non-empty one,
// while "!" and "$" do without, so even a lone "!" passes. The id is split at its first colon,
// which leaves "b:c" as the server of "@a:b:c": good enough for the plain check, but "c" is no
// port for the strict one.
TEST(MatrixIdTest, ValidityBySigil) {
  const std::vector<ValidityCase> cases = {
      {"@alice:example.org", true, true},
      {"@:example.org", true, true},           // empty localpart
      {"@alice", false, false},                // user needs a server part
      {"@alice:", false, false},               // and a non-empty one
      {"#room:example.org", true, true},
      {"#room", false, false},
      {"+group:example.org", true, true},
      {"+group", false, false},
      {"!room:example.org", true, true},
      {"!opaque", true, true},                 // room id without server part
      {"!room:", true, false},                 // empty server part fails only the strict check
      {"$event:example.org", true, true},
      {"$3vUD0GVNLAmlQaYrv6xmhxWgVbmzyXHdyiFuNrh2I2E", true, true},
      {"@we ird/loc\xc3\xa4lpart:example.org", true, true},  // the localpart is not checked
      {"@a:b:c", true, false},                 // server part "b:c"
      {"", false, false},
      {"alice:example.org", false, false},
      {"%alice:example.org", false, false},
      {"@", false, false},
      {"!", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Despite the function's name, leaving out the second argument asks for the plain check.
    EXPECT_EQ(MatrixIdExtension::isValidMatrixIdStrict(c.id), c.plain);
    EXPECT_EQ(MatrixIdExtension::isValidMatrixIdStrict(c.id, true), c.strict);
  }
}

TEST(MatrixIdTest, LengthLimitIsInUtf16Units) {
  const std::string server = ":example.org";
  const auto withLength = [&](std::size_t length) {
    // One sigil, the filler and the 12 characters of the server add up to the wanted length: 255
    // needs 242 letters. Lengths below 13 would make the unsigned subtraction wrap around.
    return "@" + std::string(length - 1 - server.size(), 'a') + server;
  };
  EXPECT_TRUE(MatrixIdExtension::isValidMatrixIdStrict(withLength(255)));
  EXPECT_FALSE(MatrixIdExtension::isValidMatrixIdStrict(withLength(256)));
  EXPECT_TRUE(MatrixIdExtension::isValidMatrixIdStrict(withLength(255), true));

  // "é" is two bytes but one unit; an emoji outside the BMP is four bytes, two units.
  std::string accents = "@";
  // 254 - 12 = 242 accents, so with the sigil and the server the id has 1 + 242 + 12 = 255 units.
  for (int i = 0; i < 254 - static_cast<int>(server.size()); ++i) accents += "\xc3\xa9";
  accents += server;
  // Guards the test itself: the id has 1 + 2 * 242 + 12 = 497 bytes, so a limit counted in bytes
  // would refuse it.
  EXPECT_EQ(accents.size(), 255u * 2 - 1 - 2 * server.size() + server.size());
  EXPECT_TRUE(MatrixIdExtension::isValidMatrixIdStrict(accents));
  std::string emoji = "@";
  // Each emoji counts twice, so counting code points would see only 134 characters and let the
  // 256-unit id below pass.
  for (int i = 0; i < 121; ++i) emoji += "\xf0\x9f\x98\x80";  // 242 units
  EXPECT_TRUE(MatrixIdExtension::isValidMatrixIdStrict(emoji + server));  // 255
  EXPECT_FALSE(MatrixIdExtension::isValidMatrixIdStrict(emoji + "a" + server));  // 256
}

// Strict servers are a host name, an IPv4 address or a bracketed IPv6 address, with an optional
// port of one to five digits. The check is about form, not meaning, which is why port 99999
// passes.
TEST(MatrixIdTest, StrictServerNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"example.org", true},
      {"example.org:8448", true},
      {"localhost", true},
      {"1.2.3.4", true},
      {"1.2.3.4:1", true},
      {"my-host.example", true},
      {"example.org:99999", true},   // five digits, whatever the value
      {"example.org:123456", false}, // six digits
      {"example.org:", false},       // empty port
      {"example.org:80a", false},
      {"exa_mple.org", false},       // "_" is no host character
      {"exa mple.org", false},
      {"b\xc3\xbc.de", false},
      {"example.org:80:90", false},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"[::1]", true},
      {"[::1]:8448", true},
      {"[2001:db8::1.2.3.4]:1", true},
      {"[::1]:", false},             // empty port
      {"[::1]:123456", false},
      {"[::1]x", false},             // after "]" only ":" and a port
      {"[::1]x:80", false},
      {"[::1", false},               // no closing bracket
      {"[:]", false},                // too short inside
      {"[gg::1]", false},
      {"[::1]]", false},
      {"", false},
  };
  for (const auto& [server, valid] : cases) {
    SCOPED_TRACE(server);
    for (const std::string sigil : {"@", "#", "+", "!", "$"}) {
      // The colon after "local" is the first one in the id, so everything behind it is the server
      // part, including the colons of a port or an IPv6 address.
      const std::string id = sigil + "local:" + server;
      // A longer id would be refused for its total length whatever its server looks like, so it
      // could not tell anything about the server check.
      if (id.size() > 255) continue;
      EXPECT_EQ(MatrixIdExtension::isValidMatrixIdStrict(id, true), valid) << id;
      // Without the strict check every server part that is there will do
      // (an empty one only for room and event ids).
      const bool plain = !server.empty() || sigil == "!" || sigil == "$";
      EXPECT_EQ(MatrixIdExtension::isValidMatrixIdStrict(id), plain) << id;
    }
  }
}

// The first colon separates the parts, so ports and IPv6 addresses stay in the domain. Without a
// colon the localpart and the domain are both the whole rest. An empty string and an absent value
// differ: "!abc:" is a valid id with an empty domain, while an invalid id such as "@alice" has no
// parts at all, not even a sigil.
TEST(MatrixIdTest, PartsOfAnIdentifier) {
  struct Case {
    std::string id;
    std::optional<char> sigil;
    std::optional<std::string> localpart;
    std::optional<std::string> domain;
  };
  const std::vector<Case> cases = {
      {"@alice:example.org", '@', "alice", "example.org"},
      {"@alice:example.org:8448", '@', "alice", "example.org:8448"},
      {"@alice:[::1]:8448", '@', "alice", "[::1]:8448"},
      {"#room:a:b", '#', "room", "a:b"},
      {"@:example.org", '@', "", "example.org"},
      {"!abc:example.org", '!', "abc", "example.org"},
      {"$opaqueEventId", '$', "opaqueEventId", "opaqueEventId"},  // no ":"
      {"!abc:", '!', "abc", ""},
      {"@alice", {}, {}, {}},
      {"alice:example.org", {}, {}, {}},
      {"", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(MatrixIdExtension::sigil(c.id), c.sigil);
    EXPECT_EQ(MatrixIdExtension::localpart(c.id), c.localpart);
    EXPECT_EQ(MatrixIdExtension::domain(c.id), c.domain);
  }
}

// Text and the parts expected from it: main identifier, optional second identifier and the via
// servers. No value means that the text is refused as a whole.
struct ReferenceCase {
  std::string text;
  std::optional<Results> parts;
};

void expectReferences(const std::vector<ReferenceCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MatrixIdExtension::parseIdentifierIntoParts(c.text), c.parts);
  }
}

// The path is read as pairs of kind and value, where "u", "r", "roomid" and "e" stand for the
// sigils "@", "#", "!" and "$". So "roomid/abc:example.org/e/ev1" becomes "!abc:example.org" and
// "$ev1". Percent escapes are decoded after the path is split, which lets "%2F" put a slash inside
// an identifier; a broken escape such as "%zz" refuses the reference. Query keys other than via
// are ignored.
TEST(MatrixIdTest, MatrixUris) {
  expectReferences({
      {"matrix:u/alice:example.org", Results{"@alice:example.org", {}, {}}},
      {"matrix:u/alice:example.org?action=chat", Results{"@alice:example.org", {}, {}}},
      {"matrix:roomid/abc:example.org/e/ev1?via=a.org&via=b.org",
       Results{"!abc:example.org", "$ev1", {"a.org", "b.org"}}},
      {"matrix:r/room:example.org", Results{"#room:example.org", {}, {}}},
      {"MATRIX:R/room:example.org/E/ev", Results{"#room:example.org", "$ev", {}}},
      {"matrix:r/room%2Fwith%20slash:example.org", Results{"#room/with slash:example.org", {}, {}}},
      // Only full pairs count; an unknown kind ends the walk.
      {"matrix:r/room:example.org/e", Results{"#room:example.org", {}, {}}},
      {"matrix:r/room:example.org/x/y/e/ev", Results{"#room:example.org", {}, {}}},
      {"matrix:x/room:example.org/r/room:example.org", std::nullopt},
      {"matrix:u", std::nullopt},
      {"matrix:", std::nullopt},
      // "u" needs a server part.
      {"matrix:u/alice", std::nullopt},
      // A second part that is no identifier spoils the whole reference.
      {"matrix:r/room:example.org/u/bob", std::nullopt},
      {"matrix:u/al%zzice:example.org", std::nullopt},
  });
}

// The link prefix is matched in any letter case, and identifiers may be written raw or
// percent-encoded. A repeated via server is reported once. A second segment has to be an
// identifier, or nothing is returned, not even the valid first one.
TEST(MatrixIdTest, Permalinks) {
  expectReferences({
      {"https://matrix.to/#/@alice:example.org", Results{"@alice:example.org", {}, {}}},
      {"https://matrix.to/#/#room:example.org/$event?via=a.org&via=b.org&via=a.org",
       Results{"#room:example.org", "$event", {"a.org", "b.org"}}},
      {"https://matrix.to/#/!abc:example.org/$event", Results{"!abc:example.org", "$event", {}}},
      {"HTTPS://Matrix.To/#/!abc:example.org", Results{"!abc:example.org", {}, {}}},
      // "/" and "?" inside a localpart stay part of the identifier.
      {"https://matrix.to/#/@foo/bar:example.org", Results{"@foo/bar:example.org", {}, {}}},
      {"https://matrix.to/#/#what?room:example.org?via=x.org",
       Results{"#what?room:example.org", {}, {"x.org"}}},
      {"https://matrix.to/#/%23room%3Aexample.org", Results{"#room:example.org", {}, {}}},
      {"https://matrix.to/#/#room:example.org/notanid", std::nullopt},
      {"https://matrix.to/#/", std::nullopt},
      {"https://matrix.to/#/nosigil:example.org", std::nullopt},
  });
}

// The same rules without a prefix. Segments after the second are ignored, and in the query both
// "+" and "%20" stand for a space. A web address on another host is refused even though it
// contains a valid identifier.
TEST(MatrixIdTest, BareIdentifiers) {
  expectReferences({
      {"@alice:example.org", Results{"@alice:example.org", {}, {}}},
      {"#room:example.org?via=a.org&via=b.org", Results{"#room:example.org", {}, {"a.org", "b.org"}}},
      {"!abc:example.org/$event?via=a.org", Results{"!abc:example.org", "$event", {"a.org"}}},
      {"#a/b:example.org/$e", Results{"#a/b:example.org", "$e", {}}},
      {"#a?b:example.org?via=c.org", Results{"#a?b:example.org", {}, {"c.org"}}},
      {"$event", Results{"$event", {}, {}}},
      {"!abc:example.org/$e/ignored/too", Results{"!abc:example.org", "$e", {}}},
      {"#room:example.org?via=a+b&via=c%20d", Results{"#room:example.org", {}, {"a b", "c d"}}},
      {"word", std::nullopt},
      {"", std::nullopt},
      {"@alice", std::nullopt},
      {"!abc:example.org/not-an-id", std::nullopt},
      {"https://example.org/#/@alice:example.org", std::nullopt},
  });
}

TEST(MatrixIdTest, HostileReferenceWithManySegments) {
  // Every segment can be split two ways by the query pattern and the "?" is
  // inside the first identifier: the answer must still come, and right.
  std::string text = "@a?x:y";
  // Makes about 15,000 characters. There is no time limit in the test, so a matcher that tries the
  // combinations of splits would show up as a run that does not finish.
  for (int i = 0; i < 3000; ++i) text += "/@a:b";
  // The first "/" after the server part ends the main identifier, the next segment is the second
  // one and the other 2999 are dropped. The parentheses around the expected value keep its commas
  // from being taken as macro arguments.
  EXPECT_EQ(MatrixIdExtension::parseIdentifierIntoParts(text),
            (Results{"@a?x:y", "@a:b", {}}));
}

}  // namespace
}  // namespace matrix
