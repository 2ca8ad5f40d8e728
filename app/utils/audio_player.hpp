#pragma once

// The one media player of the program, on libmpv: voice messages and call
// sounds now, video later. mpv runs its own threads; its wakeup callback only
// queues an idle source, and every event is read and every state change made
// on the GLib main loop, so the player's state and streams are the UI
// thread's like everything else. No GTK here.
//
//   AudioPlayer player;
//   co_await player.setFilePath(path);   // fails when the file cannot be opened
//   auto moves = player.positionStream().listen([](auto position) { ... });
//   player.play();
//
// A source that has played to its end reads completed; play() then starts it
// again from the beginning.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/async/stream.hpp"

namespace tandrel::app {

// libmpv cannot be set up in this process: start-up stops on it.
class MediaBackendUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A source that mpv could not open or decode.
class MediaLoadException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class PlayerProcessingState { idle, loading, ready, completed };

struct PlayerState {
  bool playing = false;
  PlayerProcessingState processingState = PlayerProcessingState::idle;
  bool operator==(const PlayerState&) const = default;
};

enum class LoopMode { off, one };

class AudioPlayer {
 public:
  struct Options {
    // mpv's "ao"; none is the desktop's default output ("null" in tests).
    std::optional<std::string> audioOutput;
  };

  // Throws MediaBackendUnavailable when mpv cannot be created.
  AudioPlayer();
  explicit AudioPlayer(Options options);
  ~AudioPlayer();
  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;

  // Checks once that the media back end works; the start-up calls it before
  // any view exists. Throws MediaBackendUnavailable with an installation hint.
  static void ensureInitialized();

  // Replaces the source, paused at its start. Completes once it is open and
  // its length read; fails with MediaLoadException when it cannot be played
  // or when another source (or stop) comes first.
  async::Future<void> setFilePath(std::string path);
  // A "data:" URI of base64 bytes, for files that exist only in memory.
  async::Future<void> setDataUri(std::string uri);

  void play();
  void pause();
  // Ends playback; the source stays and play() starts it from the beginning.
  void stop();
  void seek(std::chrono::milliseconds position);
  void setSpeed(double speed);
  void setLoopMode(LoopMode mode);

  std::chrono::milliseconds position() const;
  // None until the source's length is known.
  std::optional<std::chrono::milliseconds> duration() const;
  bool playing() const;
  double speed() const;
  LoopMode loopMode() const;
  PlayerState state() const;
  // True when the length is unknown or the position has reached it.
  bool isAtEndPosition() const;

  async::Stream<std::chrono::milliseconds> positionStream() const;
  async::Stream<PlayerState> playerStateStream() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace tandrel::app
