/*
 * Plays real audio through the player and checks its states, positions and errors. A GStreamer
 * pipeline first encodes a short tone to a file in a temporary folder, and the player then loads
 * it by path or as a data URI with its output set to "null". Playback runs on its own time, so the
 * tests wait for a state or position instead of assuming that a call has already taken effect.
 */
#include "app/utils/audio_player.hpp"

#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/async_test.hpp"
#include "tests/support/store_test_support.hpp"

namespace tandrel::app {
namespace {

using std::chrono::milliseconds;
using testing::runUntil;
using testing::runUntilComplete;

// Half a second of Opus in Ogg, as a voice message is sent.
std::string makeVoiceMessage(const std::string& path) {
  // Calling this again for each test is harmless, since GStreamer ignores repeated initialisation.
  gst_init(nullptr, nullptr);
  // The length follows from the source: 24 buffers of 1000 samples are 24000 samples, which at
  // 48000 per second is 0.5 s.
  const std::string description =
      "audiotestsrc num-buffers=24 samplesperbuffer=1000 ! audio/x-raw,rate=48000,channels=1 ! "
      "audioconvert ! opusenc ! oggmux ! filesink location=\"" + path + "\"";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  // Waits for the end of the stream, because the file is complete only then. The pop returns null
  // after 20 seconds, which the check below reports as a failure.
  GstMessage* message = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                                   static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  EXPECT_TRUE(message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS);
  if (message) gst_message_unref(message);
  gst_object_unref(bus);
  // An element has to be back in the NULL state before its last reference is dropped.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return path;
}

// The member order matters: the folder must exist before the voice file is written into it.
class AudioPlayerTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string voice = makeVoiceMessage(dir.file("voice.ogg"));
  AudioPlayer player{{.audioOutput = "null"}};
};

TEST_F(AudioPlayerTest, PlaysToItsEndWithPositionUpdatesAndAgainFromTheStart) {
  // Declared before the listeners that fill them, so both lists outlive the subscriptions.
  std::vector<milliseconds> positions;
  std::vector<PlayerState> states;
  auto moves = player.positionStream().listen([&](milliseconds position) { positions.push_back(position); });
  auto changes = player.playerStateStream().listen([&](const PlayerState& state) { states.push_back(state); });

  runUntilComplete(player.setFilePath(voice));
  ASSERT_TRUE(player.duration());
  // Encoding may add or trim a little, so the length is allowed to be 30 ms off 500.
  EXPECT_NEAR(player.duration()->count(), 500, 30);
  EXPECT_FALSE(player.playing());
  EXPECT_EQ(player.state().processingState, PlayerProcessingState::ready);

  player.play();
  runUntil([&] { return player.state().processingState == PlayerProcessingState::completed; });
  // Lets events that are already queued reach the listeners before the lists are examined.
  testing::pumpEventQueue();
  EXPECT_FALSE(player.playing());
  EXPECT_TRUE(player.isAtEndPosition());
  EXPECT_EQ(player.position(), *player.duration());
  // The position moved forward on its way, ending at the length.
  ASSERT_GE(positions.size(), 2u);
  // Strictly greater: a repeated position would fail as well as a step back.
  for (std::size_t i = 1; i < positions.size(); ++i) EXPECT_GT(positions[i], positions[i - 1]);
  EXPECT_EQ(positions.back(), *player.duration());
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), (PlayerState{.playing = false, .processingState = PlayerProcessingState::completed}));
  EXPECT_NE(std::find(states.begin(), states.end(),
                      PlayerState{.playing = true, .processingState = PlayerProcessingState::ready}),
            states.end());

  // Play at the end starts over.
  positions.clear();
  player.play();
  // Right after play() the state may still be "completed" from the first run, so waiting for that
  // alone could end at once. Seeing it play first rules this out.
  runUntil([&] { return player.playing(); });
  runUntil([&] { return player.state().processingState == PlayerProcessingState::completed; });
  testing::pumpEventQueue();
  ASSERT_GE(positions.size(), 2u);
  EXPECT_EQ(positions.front(), milliseconds(0));
  EXPECT_EQ(player.position(), *player.duration());
}

TEST_F(AudioPlayerTest, PauseSeekAndStopKeepTheSource) {
  runUntilComplete(player.setFilePath(voice));
  player.seek(milliseconds(300));
  EXPECT_EQ(player.position(), milliseconds(300));
  EXPECT_FALSE(player.isAtEndPosition());
  player.play();
  // Playback has to carry on from the seek target at 300 ms; the 20 ms beyond it show that it
  // really moves.
  runUntil([&] { return player.position() > milliseconds(320); });
  player.pause();
  testing::pumpEventQueue();
  EXPECT_FALSE(player.playing());

  player.stop();
  EXPECT_EQ(player.state(), (PlayerState{.playing = false, .processingState = PlayerProcessingState::idle}));
  EXPECT_EQ(player.position(), milliseconds(0));
  // No file is set again here: stop() went to idle and back to position 0 but kept the source, so
  // play() can run it to the end.
  player.play();
  runUntil([&] { return player.state().processingState == PlayerProcessingState::completed; });
}

TEST_F(AudioPlayerTest, SourcesThatCannotPlayFail) {
  const std::string text = dir.file("notes.txt");
  std::ofstream(text) << "not a sound at all\n";
  // One file exists but holds no audio, the other does not exist; both end in the same exception
  // and leave the player idle.
  for (const auto& path : {text, dir.file("missing.ogg")}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(runUntilComplete(player.setFilePath(path)), MediaLoadException);
    EXPECT_EQ(player.state().processingState, PlayerProcessingState::idle);
  }
  // An address that is no data URI is refused by the call itself, before there is a future to wait
  // for.
  EXPECT_THROW((void)player.setDataUri("https://example.org/a.ogg"), MediaLoadException);

  // A source replaced before it opened fails; the new one plays.
  auto first = player.setFilePath(text);
  auto second = player.setFilePath(voice);
  // The first load fails because it was superseded, and this must not disturb the second one.
  EXPECT_THROW(runUntilComplete(first), MediaLoadException);
  runUntilComplete(second);
  EXPECT_NEAR(player.duration()->count(), 500, 30);
}

TEST_F(AudioPlayerTest, DataUriBytesPlay) {
  gchar* contents = nullptr;
  gsize length = 0;
  ASSERT_TRUE(g_file_get_contents(voice.c_str(), &contents, &length, nullptr));
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(contents), length);
  // The string copies the encoded text, so both GLib buffers can be freed before the player is
  // given the URI.
  const std::string uri = std::string("data:audio/ogg;base64,") + encoded;
  g_free(encoded);
  g_free(contents);
  runUntilComplete(player.setDataUri(uri));
  EXPECT_NEAR(player.duration()->count(), 500, 30);
  player.setLoopMode(LoopMode::one);
  // Looping, it starts over at its end instead of completing.
  int restarts = 0;
  bool completed = false;
  auto moves = player.positionStream().listen([&, last = milliseconds(0)](milliseconds position) mutable {
    // A position below the previous one can only mean a jump back to the start, for example from
    // 480 ms to 0. The last position lives inside the lambda, which is why it is mutable.
    if (position < last) ++restarts;
    last = position;
  });
  auto changes = player.playerStateStream().listen([&](const PlayerState& state) {
    completed = completed || state.processingState == PlayerProcessingState::completed;
  });
  player.play();
  // Two restarts show that looping goes on and is not a single repeat.
  runUntil([&] { return restarts >= 2; });
  EXPECT_FALSE(completed);
  EXPECT_TRUE(player.playing());
}

}  // namespace
}  // namespace tandrel::app
