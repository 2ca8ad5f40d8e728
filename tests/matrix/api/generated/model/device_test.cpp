/*
 * Runs Device records through a read and a write and compares the compact text, so both the set of
 * keys and their order are pinned down.
 */
#include "matrix/api/generated/model/device.hpp"

#include <gtest/gtest.h>

#include "matrix/api/utils/type_error.hpp"

namespace matrix {
namespace {

using nlohmann::json;

TEST(DeviceTest, WritesBackOnlyTheKeysItHas) {
  const json full = {{"device_id", "D"},
                     {"display_name", "Laptop"},
                     {"last_seen_ip", "10.0.0.1"},
                     {"last_seen_ts", 1700000000000}};
  EXPECT_EQ(
      record::write(record::read<Device>(full)).dump(),
      R"({"device_id":"D","display_name":"Laptop","last_seen_ip":"10.0.0.1","last_seen_ts":1700000000000})");
  // Null counts as absent.
  EXPECT_EQ(record::write(record::read<Device>(json{{"device_id", "D"}, {"display_name", nullptr}})).dump(),
            R"({"device_id":"D"})");
  // A timestamp must be a whole number: 1.5 is rejected, not rounded.
  EXPECT_THROW(record::read<Device>(json{{"device_id", "D"}, {"last_seen_ts", 1.5}}), TypeError);
  // device_id is required, so a null fails here where a null display_name was merely dropped.
  EXPECT_THROW(record::read<Device>(json{{"device_id", nullptr}}), TypeError);
}

}  // namespace
}  // namespace matrix
