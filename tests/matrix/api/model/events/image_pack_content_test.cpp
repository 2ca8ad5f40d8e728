/*
 * Pins down how image pack content and its usage lists are read from JSON and written back. The
 * usage conversions are tested first as plain functions, then whole packs go through record::read
 * and record::write. A record remembers the keys and usage strings it does not know, so the tests
 * compare complete dumped texts to see that these survive and where they end up. Reading a pack
 * tolerates bad parts by dropping them, while a single image without a usable URL makes its own
 * read throw.
 */
#include "matrix/api/model/events/image_pack_content.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/log_capture.hpp"

namespace matrix {
namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using Usages = std::vector<ImagePackUsage>;
using tandrel::testing::LogCapture;

// Written JSON compared as text, so the order of keys counts.
std::string roundTrip(const std::string& content) {
  // The ordered JSON type keeps keys in source order. With the default nlohmann type, which sorts
  // them, the cases about key order could not tell a kept order from an alphabetical one.
  return record::write(record::read<ImagePackContent>(Json::parse(content))).dump();
}

TEST(ImagePackUsageTest, FromJson) {
  struct Case {
    std::optional<Strings> list;
    std::optional<Usages> usage;
  };
  // An absent list and an empty list are different results, because an absent usage is left out on
  // writing while an empty one is written as [].
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {Strings{}, Usages{}},
      {Strings{"org.other"}, Usages{}},  // present without a known entry: empty, not absent
      {Strings{"emoticon", "x", "sticker"}, Usages{ImagePackUsage::emoticon, ImagePackUsage::sticker}},
  };
  for (const auto& c : cases) EXPECT_EQ(imagePackUsageFromJson(c.list), c.usage);
  EXPECT_EQ(toString(ImagePackUsage::sticker), "ImagePackUsage.sticker");
  EXPECT_EQ(toString(ImagePackUsage::emoticon), "ImagePackUsage.emoticon");
}

TEST(ImagePackUsageTest, ToJsonMergesWithThePreviousList) {
  struct Case {
    std::optional<Usages> usage;
    std::optional<Strings> previous;
    Strings written;
  };
  using enum ImagePackUsage;
  // The previous list is the starting point: strings that are no known usage stay in place, known
  // ones stay only if still in usage, and missing ones are added at the end. With previous
  // [emoticon, x] and usage {sticker, emoticon}, emoticon and x keep their places and sticker is
  // appended. A usage given twice is written once, and an absent usage removes the known strings
  // just as an empty one does.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {}},
      {Usages{emoticon}, std::nullopt, {"emoticon"}},
      {Usages{emoticon}, Strings{"sticker", "org.other"}, {"org.other", "emoticon"}},
      {Usages{sticker, emoticon}, Strings{"emoticon", "x"}, {"emoticon", "x", "sticker"}},
      {Usages{}, Strings{"sticker", "x", "emoticon", "y"}, {"x", "y"}},
      {std::nullopt, Strings{"sticker", "x"}, {"x"}},
      {Usages{sticker, sticker}, Strings{}, {"sticker"}},
  };
  for (const auto& c : cases) EXPECT_EQ(imagePackUsageToJson(c.usage, c.previous), c.written);
}

TEST(ImagePackContentTest, RoundTrips) {
  struct Case {
    std::string name;
    std::string content;
    std::string written;
  };
  // In the written text the unknown keys come first in source order, then the known fields in a
  // fixed order, whatever order the source had. The sources of images are tried as images, then
  // emoticons, then short, and only an images value that is an object stops the search. A bad
  // entry in images costs just that entry, but one value in short that is no text discards the
  // whole map. Colons around legacy shortcodes are stripped, so ":smile:" becomes "smile".
  const std::vector<Case> cases = {
      {"empty", "{}", R"({"images":{},"pack":{}})"},
      {"unknown keys keep their order, known fields follow",
       R"({"z":1,"images":{"b":{"zz":true,"url":"mxc://s/b","info":{"w":1,"h":2},"body":"B","usage":["sticker","org.x"],"aa":[1]},"a":{"url":"mxc://s/a"}},"a":2,"pack":{"usage":["emoticon"],"display_name":"P","y":0,"attribution":"me","avatar_url":"mxc://s/p"}})",
       R"({"z":1,"a":2,"images":{"b":{"zz":true,"aa":[1],"url":"mxc://s/b","body":"B","info":{"w":1,"h":2},"usage":["sticker","org.x"]},"a":{"url":"mxc://s/a"}},"pack":{"y":0,"display_name":"P","avatar_url":"mxc://s/p","usage":["emoticon"],"attribution":"me"}})"},
      {"images that cannot be read are dropped",
       R"({"images":{"noUrl":{"body":"x"},"numberUrl":{"url":5},"notObject":"mxc://s/x","badUrl":{"url":"mxc://s/%zz"},"ok":{"url":"mxc://s/ok"}}})",
       R"({"images":{"ok":{"url":"mxc://s/ok"}},"pack":{}})"},
      {"images wins over the legacy keys, even empty",
       R"({"images":{},"emoticons":{":a:":{"url":"mxc://s/a"}},"short":{":b:":"mxc://s/b"}})",
       R"({"images":{},"pack":{}})"},
      {"images that is no object falls back to emoticons",
       R"({"images":[],"emoticons":{":a:":{"url":"mxc://s/a","body":"A"},"plain":{"url":"mxc://s/p"},":":{"url":"mxc://s/c"},"::":{"url":"mxc://s/e"}}})",
       R"({"images":{"a":{"url":"mxc://s/a","body":"A"},"plain":{"url":"mxc://s/p"},"":{"url":"mxc://s/e"}},"pack":{}})"},
      {"short maps shortcodes to URL texts",
       R"({"short":{":smile:":"mxc://s/smile","wink":"mxc://s/wink"},"x":1})",
       R"({"x":1,"images":{"smile":{"url":"mxc://s/smile"},"wink":{"url":"mxc://s/wink"}},"pack":{}})"},
      {"short with a value that is no text gives nothing",
       R"({"short":{":smile:":"mxc://s/smile","bad":3}})", R"({"images":{},"pack":{}})"},
      {"pack that is no object is empty", R"({"pack":"nope"})", R"({"images":{},"pack":{}})"},
      {"usage that is no list is dropped",
       R"({"images":{"a":{"url":"mxc://s/a","usage":"sticker"}},"pack":{"usage":7,"k":1}})",
       R"({"images":{"a":{"url":"mxc://s/a"}},"pack":{"k":1}})"},
      {"avatar that is no URI is dropped, display name of the wrong type too",
       R"({"pack":{"avatar_url":"mxc://s/%zz","display_name":5}})",
       R"({"images":{},"pack":{}})"},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roundTrip(c.content), c.written);
  }
}

TEST(ImagePackContentTest, EditingUsageKeepsForeignUsageStrings) {
  LogCapture logs;
  auto pack = record::read<ImagePackContent>(Json::parse(
      R"({"images":{"cat":{"url":"mxc://s/cat","usage":["sticker","org.other"]},"dog":{"url":"mxc://s/dog","usage":"bad"}}})"));
  // A reference, not a copy, so the edit below changes the image inside the pack.
  auto& cat = pack.images.at("cat");
  EXPECT_EQ(cat.usage, Usages{ImagePackUsage::sticker});
  cat.usage = Usages{ImagePackUsage::emoticon};
  // The record still holds the list it was read from. Replacing sticker by emoticon drops the
  // first string, keeps org.other and appends the new one, so an edit does not erase what other
  // clients stored.
  EXPECT_EQ(record::write(cat).dump(), R"({"url":"mxc://s/cat","usage":["org.other","emoticon"]})");

  auto& dog = pack.images.at("dog");
  // The text "bad" is no list, so nothing of it is remembered: usage reads as absent, and a later
  // edit starts from an empty list.
  EXPECT_EQ(dog.usage, std::nullopt);
  EXPECT_EQ(record::write(dog).dump(), R"({"url":"mxc://s/dog"})");
  dog.usage = Usages{ImagePackUsage::sticker};
  EXPECT_EQ(record::write(dog).dump(), R"({"url":"mxc://s/dog","usage":["sticker"]})");

  // The source had no pack object at all, yet an explicitly empty usage is written as [], which
  // differs from leaving the key out.
  pack.pack.usage = Usages{};
  EXPECT_EQ(record::write(pack)["pack"].dump(), R"({"usage":[]})");
}

TEST(ImagePackContentTest, FieldsAreRead) {
  const auto pack = record::read<ImagePackContent>(Json::parse(
      R"({"pack":{"display_name":"Cats","avatar_url":"mxc://s/av","attribution":"by me","usage":["emoticon","sticker"]},"images":{"z":{"url":"mxc://s/z","body":"Zed","info":{"mimetype":"image/png","size":3}},"a":{"url":"mxc://s/a"}}})"));
  EXPECT_EQ(pack.pack.displayName, "Cats");
  ASSERT_TRUE(pack.pack.avatarUrl);
  EXPECT_EQ(pack.pack.avatarUrl->host(), "s");
  EXPECT_EQ(pack.pack.attribution, "by me");
  EXPECT_EQ(pack.pack.usage, (Usages{ImagePackUsage::emoticon, ImagePackUsage::sticker}));
  ASSERT_EQ(pack.images.size(), 2u);
  EXPECT_EQ(pack.images.begin()->first, "z");  // source order, not sorted
  const auto& z = pack.images.at("z");
  EXPECT_EQ(z.url.toString(), "mxc://s/z");
  EXPECT_EQ(z.body, "Zed");
  ASSERT_TRUE(z.info);
  EXPECT_EQ((*z.info)["size"], 3);
  EXPECT_EQ(z.usage, std::nullopt);
}

TEST(ImagePackContentTest, ImageWithoutUsableUrlFails) {
  // The last input is a bare string, so the record must also refuse a value that is no object.
  // Reading a whole pack relies on such failures staying confined to the entry concerned.
  for (const char* bad : {R"({})", R"({"url":null})", R"({"url":1})", R"({"url":"mxc://s/%zz"})",
                          R"("mxc://s/a")"}) {
    EXPECT_ANY_THROW(record::read<ImagePackImageContent>(Json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace matrix
