/*
 * Checks that the JSON form of the credentials holds just the fields that were set, and that
 * reading it and writing it again gives back the same JSON.
 */
#include "matrix/src/utils/file_send_request_credentials.hpp"

#include <gtest/gtest.h>

namespace matrix {
namespace {

TEST(FileSendRequestCredentialsTest, WritesOnlyWhatIsSetAndReadsItBack) {
  FileSendRequestCredentials editOnly;
  editOnly.editEventId = "$edit";
  EXPECT_EQ(record::write<nlohmann::json>(editOnly), nlohmann::json::parse(R"({"edit_event_id":"$edit"})"));
  EXPECT_EQ(record::write<nlohmann::json>(FileSendRequestCredentials{}), nlohmann::json::object());

  // The edit event id has no check of its own after the read; the write-back comparison below
  // covers it.
  const auto full = nlohmann::json::parse(R"({"in_reply_to":"$reply","edit_event_id":"$edit",
      "shrink_image_max_dimension":1600,"extra_content":{"body":"caption","m.mentions":{}}})");
  const auto read = record::read<FileSendRequestCredentials>(full);
  EXPECT_EQ(read.inReplyTo, "$reply");
  EXPECT_EQ(read.shrinkImageMaxDimension, 1600);
  EXPECT_EQ(read.extraContent->at("body"), "caption");
  EXPECT_EQ(record::write<nlohmann::json>(read), full);
  // Missing keys read as unset instead of failing.
  EXPECT_EQ(record::read<FileSendRequestCredentials>(nlohmann::json::object()), FileSendRequestCredentials{});
}

}  // namespace
}  // namespace matrix
