/*
 * Checks how the two dehydrated-device records are read from JSON and written back. A device fails
 * without a string id, while an event page treats badly typed members as absent and fails when the
 * page itself, or an object in its event list, has the wrong shape.
 */
#include "matrix/msc_extensions/dehydrated_devices/dehydrated_device.hpp"

#include <gtest/gtest.h>

#include "matrix/api/utils/type_error.hpp"
#include "tests/support/log_capture.hpp"

namespace matrix {
namespace {

using nlohmann::json;

TEST(DehydratedDeviceTest, DeviceNeedsItsIdAndKeepsItsData) {
  const auto device =
      record::read<DehydratedDevice>(json{{"device_id", "COR1"}, {"device_data", {{"device", "p"}}}});
  EXPECT_EQ(device.deviceData, (json{{"device", "p"}}));
  // Missing device_data stays missing on the way out, neither null nor an empty object.
  EXPECT_EQ(record::write(record::read<DehydratedDevice>(json{{"device_id", "COR1"}})).dump(),
            R"({"device_id":"COR1"})");
  EXPECT_THROW(record::read<DehydratedDevice>(json{{"device_id", 1}}), TypeError);
  EXPECT_THROW(record::read<DehydratedDevice>(json{{"device_data", json::object()}}), TypeError);
}

TEST(DehydratedDeviceTest, EventPagesReadLeniently) {
  tandrel::testing::LogCapture logs;
  const json event = {
      {"type", "m.room.encrypted"}, {"sender", "@b:x"}, {"content", {{"algorithm", "a"}}}};
  struct Case {
    json page;
    bool hasNextBatch;
    bool hasEvents;
  };
  for (const auto& c : std::vector<Case>{
           {{{"next_batch", "n"}, {"events", {event, event}}}, true, true},
           {{{"next_batch", 5}, {"events", "none"}}, false, false},
           {{{"events", {event, 1}}},
            false,
            false},  // one element no object: the whole list is absent
           {json::object(), false, false},
       }) {
    SCOPED_TRACE(c.page.dump());
    const auto page = record::read<DehydratedDeviceEvents>(c.page);
    EXPECT_EQ(page.nextBatch.has_value(), c.hasNextBatch);
    EXPECT_EQ(page.events.has_value(), c.hasEvents);
    // Members that could not be read are dropped on writing. The expectation looks at hasEvents
    // alone, which works because the row with events also has next_batch; a row with just
    // next_batch would need its own expected page.
    EXPECT_EQ(json(record::write(page)), c.hasEvents ? c.page : json::object());
  }
  // A page that is no object fails rather than reading as the last, empty page.
  EXPECT_THROW(record::read<DehydratedDeviceEvents>(json::array()), TypeError);
  // An object that is no to-device event fails the page.
  EXPECT_THROW(record::read<DehydratedDeviceEvents>(
                   json{{"events", {{{"type", "m.x"}, {"content", json::object()}}}}}),
               TypeError);
}

}  // namespace
}  // namespace matrix
