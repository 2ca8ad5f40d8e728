#include "app/utils/audio_player.hpp"

#include <glib.h>
#include <glib/gstdio.h>
#include <mpv/client.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cmath>
#include <string_view>
#include <utility>

#include "app/utils/uncaught_errors.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/async/clock.hpp"

namespace tandrel::app {
namespace {

using std::chrono::milliseconds;

constexpr const char* kInstallHint =
    "The media library libmpv could not be set up. Install the libmpv2 package and start again.";

constexpr milliseconds kPositionInterval(100);

enum Observed : std::uint64_t { kTimePos = 1, kDuration, kPause };
// The reply to an asynchronous "stop".
constexpr std::uint64_t kStopped = 100;

milliseconds fromSeconds(double seconds) {
  return milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
}

// mpv reads and writes numbers in the "C" locale only, and refuses to start
// in any other; the toolkit sets the user's at start.
void numericLocaleForMpv() { std::setlocale(LC_NUMERIC, "C"); }

mpv_handle* createMpv(const AudioPlayer::Options& options) {
  numericLocaleForMpv();
  mpv_handle* mpv = mpv_create();
  if (!mpv) throw MediaBackendUnavailable(kInstallHint);
  // Nothing from the user's mpv set-up, no scripts (they could fetch and run
  // programs for network addresses), no window, no terminal.
  const std::pair<const char*, const char*> settings[] = {
      {"config", "no"},       {"terminal", "no"},   {"load-scripts", "no"}, {"ytdl", "no"},
      {"input-default-bindings", "no"}, {"vid", "no"}, {"audio-display", "no"}, {"idle", "yes"},
      {"keep-open", "no"},    {"pause", "yes"},
  };
  for (const auto& [name, value] : settings) mpv_set_option_string(mpv, name, value);
  if (options.audioOutput) mpv_set_option_string(mpv, "ao", options.audioOutput->c_str());
  if (mpv_initialize(mpv) < 0) {
    mpv_terminate_destroy(mpv);
    throw MediaBackendUnavailable(kInstallHint);
  }
  return mpv;
}

}  // namespace

struct AudioPlayer::Core : std::enable_shared_from_this<Core> {
  mpv_handle* mpv = nullptr;
  // Read by mpv's threads in the wakeup callback; set before the callback is
  // installed and kept until it is removed.
  std::weak_ptr<Core> self;
  std::atomic<bool> wakeQueued{false};

  std::string source;
  std::optional<std::string> tempFile;
  // The playlist entry of the current source: mpv still reports on the one
  // it replaced after a new one was asked for.
  std::int64_t entry = -1;
  std::int64_t started = -1;
  std::optional<async::Completer<void>> loading;
  std::optional<milliseconds> pendingSeek;
  // "stop" requests mpv has not carried out yet. mpv runs a synchronous
  // call (loadfile) ahead of asynchronous requests still in its queue: a
  // stop asked for before a load would end the new source, so the load
  // waits for the stop's reply.
  int stopsQueued = 0;
  bool loadWaiting = false;

  milliseconds position{0};
  std::optional<milliseconds> duration;
  bool paused = true;
  double speed = 1.0;
  LoopMode loop = LoopMode::off;
  PlayerProcessingState processing = PlayerProcessingState::idle;
  PlayerState announced;

  async::Timer poll;
  // What mpv said last, and when.
  std::optional<std::pair<milliseconds, async::TimePoint>> lastReported;
  async::StreamController<milliseconds> positions;
  async::StreamController<PlayerState> states;

  ~Core() {
    if (mpv) {
      // Waits for a running callback; none comes after it.
      mpv_set_wakeup_callback(mpv, nullptr, nullptr);
      mpv_terminate_destroy(mpv);
    }
    failLoading("The player was released");
    removeTempFile();
  }

  void start() {
    self = weak_from_this();
    mpv_observe_property(mpv, kTimePos, "time-pos", MPV_FORMAT_DOUBLE);
    mpv_observe_property(mpv, kDuration, "duration", MPV_FORMAT_DOUBLE);
    mpv_observe_property(mpv, kPause, "pause", MPV_FORMAT_FLAG);
    mpv_set_wakeup_callback(mpv, &Core::onWakeup, this);
  }

  // On one of mpv's threads: only queue the main loop's turn.
  static void onWakeup(void* data) {
    auto* core = static_cast<Core*>(data);
    if (core->wakeQueued.exchange(true)) return;
    g_idle_add_full(
        G_PRIORITY_DEFAULT, &Core::onIdle, new std::weak_ptr<Core>(core->self),
        [](void* weak) { delete static_cast<std::weak_ptr<Core>*>(weak); });
  }

  static int onIdle(void* data) {
    if (auto core = static_cast<std::weak_ptr<Core>*>(data)->lock()) {
      core->wakeQueued = false;
      UncaughtErrors::guarded([&] { core->drain(); });
    }
    return G_SOURCE_REMOVE;
  }

  void drain() {
    for (;;) {
      mpv_event* event = mpv_wait_event(mpv, 0);
      if (event->event_id == MPV_EVENT_NONE) break;
      handle(*event);
    }
    announce();
  }

  void handle(const mpv_event& event) {
    switch (event.event_id) {
      case MPV_EVENT_PROPERTY_CHANGE:
        propertyChanged(event.reply_userdata, *static_cast<mpv_event_property*>(event.data));
        break;
      case MPV_EVENT_COMMAND_REPLY:
        if (event.reply_userdata == kStopped && --stopsQueued == 0 && std::exchange(loadWaiting, false)) {
          loadNow();
        }
        break;
      case MPV_EVENT_START_FILE:
        started = static_cast<mpv_event_start_file*>(event.data)->playlist_entry_id;
        break;
      case MPV_EVENT_FILE_LOADED:
        // Events come in order: it is of the entry started last.
        if (processing != PlayerProcessingState::loading || started != entry) break;
        processing = PlayerProcessingState::ready;
        readDuration();
        if (auto seekTo = std::exchange(pendingSeek, std::nullopt)) seekNow(*seekTo);
        if (loading) std::exchange(loading, std::nullopt)->complete();
        break;
      case MPV_EVENT_END_FILE: {
        const auto& end = *static_cast<mpv_event_end_file*>(event.data);
        if (entry < 0 || end.playlist_entry_id != entry) break;
        entry = -1;
        if (end.reason == MPV_END_FILE_REASON_EOF && loop == LoopMode::one) {
          // Again from the start: mpv's own file loop seeks short of the
          // start in some Ogg streams and plays only their first frames.
          replay(true);
        } else if (end.reason == MPV_END_FILE_REASON_EOF) {
          processing = PlayerProcessingState::completed;
          if (duration) setPosition(*duration);
          setPaused(true);
        } else {
          processing = PlayerProcessingState::idle;
          if (end.reason == MPV_END_FILE_REASON_ERROR) {
            matrix::Logs::instance().w("Unable to play a media file", std::string(mpv_error_string(end.error)));
            failLoading(std::string("The media file cannot be played: ") + mpv_error_string(end.error));
          }
        }
        break;
      }
      default:
        break;
    }
  }

  void propertyChanged(std::uint64_t id, const mpv_event_property& property) {
    if (id == kPause && property.format == MPV_FORMAT_FLAG) {
      paused = *static_cast<int*>(property.data) != 0;
    } else if (property.format != MPV_FORMAT_DOUBLE) {
      // Unavailable between sources: the last values stand.
    } else if (id == kTimePos && processing == PlayerProcessingState::ready) {
      const auto reported = fromSeconds(*static_cast<double*>(property.data));
      lastReported = {reported, async::Clock::current()->now()};
      // While playing, never behind what the clock carried it to.
      if (reported > position || !state().playing) setPosition(reported);
    } else if (id == kDuration) {
      duration = fromSeconds(*static_cast<double*>(property.data));
    }
  }

  void readDuration() {
    double seconds = 0;
    if (mpv_get_property(mpv, "duration", MPV_FORMAT_DOUBLE, &seconds) >= 0) duration = fromSeconds(seconds);
  }

  void setPosition(milliseconds value) {
    // Early in playback mpv counts back the output's buffer from the start.
    value = std::max(value, milliseconds(0));
    if (duration) value = std::min(value, *duration);
    if (value == position) return;
    position = value;
    positions.add(value);
  }

  void setPaused(bool value) {
    int flag = value ? 1 : 0;
    mpv_set_property_async(mpv, 0, "pause", MPV_FORMAT_FLAG, &flag);
    paused = value;
    lastReported.reset();
  }

  PlayerState state() const {
    return {.playing = !paused && processing != PlayerProcessingState::completed &&
                       processing != PlayerProcessingState::idle,
            .processingState = processing};
  }

  // mpv tells the position while it decodes, which ends before an output
  // that buffers ahead has played its buffer (all of a short file), and its
  // core does not answer until that buffer has played: while playing, the
  // clock carries the position on from what mpv said last. Calls that may
  // meet mpv in that state are asynchronous, so the main loop never waits.
  void followPosition(bool playing) {
    if (!playing) {
      poll.cancel();
    } else if (!poll.isActive()) {
      poll = async::Timer::periodic(kPositionInterval, [weak = weak_from_this()] {
        if (auto core = weak.lock()) core->carryPosition();
      });
    }
  }

  void carryPosition() {
    if (processing != PlayerProcessingState::ready || !lastReported) return;
    const auto elapsed = std::chrono::duration<double, std::milli>(async::Clock::current()->now() -
                                                                    lastReported->second).count();
    setPosition(std::max(position, lastReported->first + milliseconds(static_cast<std::int64_t>(elapsed * speed))));
  }

  void announce() {
    const auto now = state();
    followPosition(now.playing);
    if (now == announced) return;
    announced = now;
    states.add(now);
  }

  void failLoading(const std::string& why) {
    if (loading) std::exchange(loading, std::nullopt)->completeError(MediaLoadException(why));
  }

  async::Future<void> load(bool playWhenLoaded) {
    failLoading("Another source replaced this one");
    async::Completer<void> completer;
    auto future = completer.future();
    loading = std::move(completer);
    entry = -1;
    processing = PlayerProcessingState::loading;
    duration.reset();
    setPosition(milliseconds(0));
    setPaused(!playWhenLoaded);
    if (stopsQueued > 0) {
      loadWaiting = true;
    } else {
      loadNow();
    }
    announce();
    return future;
  }

  void loadNow() {
    const char* command[] = {"loadfile", source.c_str(), "replace", nullptr};
    if (const int status = mpv_command(mpv, command); status < 0) {
      processing = PlayerProcessingState::idle;
      failLoading(std::string("The media file cannot be played: ") + mpv_error_string(status));
    } else {
      // "replace" leaves the new source alone in the playlist.
      mpv_get_property(mpv, "playlist/0/id", MPV_FORMAT_INT64, &entry);
    }
  }

  void stopAsync() {
    const char* command[] = {"stop", nullptr};
    if (mpv_command_async(mpv, kStopped, command) >= 0) ++stopsQueued;
  }

  void seekNow(milliseconds to) {
    const auto seconds = std::to_string(static_cast<double>(to.count()) / 1000.0);
    const char* command[] = {"seek", seconds.c_str(), "absolute+exact", nullptr};
    mpv_command_async(mpv, 0, command);
    lastReported.reset();
    setPosition(to);
  }

  void replay(bool play) {
    auto loaded = load(play);
    // Its failure is logged where mpv reports it.
    loaded.ignoreErrors();
  }

  void removeTempFile() {
    if (tempFile) g_remove(tempFile->c_str());
    tempFile.reset();
  }
};

AudioPlayer::AudioPlayer() : AudioPlayer(Options{}) {}

AudioPlayer::AudioPlayer(Options options) : core_(std::make_shared<Core>()) {
  core_->mpv = createMpv(options);
  core_->start();
}

AudioPlayer::~AudioPlayer() = default;

void AudioPlayer::ensureInitialized() {
  static const bool ready = [] {
    mpv_terminate_destroy(createMpv({.audioOutput = "null"}));
    return true;
  }();
  (void)ready;
}

async::Future<void> AudioPlayer::setFilePath(std::string path) {
  core_->removeTempFile();
  core_->source = std::move(path);
  core_->pendingSeek.reset();
  return core_->load(false);
}

async::Future<void> AudioPlayer::setDataUri(std::string uri) {
  const std::string_view text(uri);
  const auto comma = text.find(',');
  if (!text.starts_with("data:") || comma == std::string_view::npos) {
    throw MediaLoadException("Not a data URI");
  }
  const auto header = text.substr(5, comma - 5);
  const std::string payload(text.substr(comma + 1));
  std::string bytes;
  if (header.ends_with(";base64")) {
    gsize length = 0;
    guchar* decoded = g_base64_decode(payload.c_str(), &length);
    bytes.assign(reinterpret_cast<const char*>(decoded), length);
    g_free(decoded);
  } else {
    GBytes* decoded = g_uri_unescape_bytes(payload.c_str(), payload.size(), nullptr, nullptr);
    if (!decoded) throw MediaLoadException("Not a data URI");
    gsize length = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(decoded, &length));
    bytes.assign(data, length);
    g_bytes_unref(decoded);
  }
  // mpv reads files; the bytes go to a private one that lives with the source.
  gchar* name = nullptr;
  const int fd = g_file_open_tmp("tandrel-media-XXXXXX", &name, nullptr);
  if (fd < 0) throw MediaLoadException("No temporary file for the media");
  g_close(fd, nullptr);
  const bool written = g_file_set_contents_full(name, bytes.data(), static_cast<gssize>(bytes.size()),
                                                G_FILE_SET_CONTENTS_NONE, 0600, nullptr);
  std::string path(name);
  g_free(name);
  core_->removeTempFile();
  core_->tempFile = path;
  if (!written) throw MediaLoadException("No temporary file for the media");
  core_->source = std::move(path);
  core_->pendingSeek.reset();
  return core_->load(false);
}

void AudioPlayer::play() {
  const auto processing = core_->processing;
  if ((processing == PlayerProcessingState::idle || processing == PlayerProcessingState::completed) &&
      !core_->source.empty()) {
    core_->replay(true);
  } else {
    core_->setPaused(false);
  }
  core_->announce();
}

void AudioPlayer::pause() {
  core_->setPaused(true);
  core_->announce();
}

void AudioPlayer::stop() {
  if (core_->processing == PlayerProcessingState::loading || core_->processing == PlayerProcessingState::ready) {
    core_->stopAsync();
  }
  core_->loadWaiting = false;
  core_->failLoading("The player was stopped");
  core_->entry = -1;
  core_->processing = PlayerProcessingState::idle;
  core_->setPaused(true);
  core_->setPosition(milliseconds(0));
  core_->announce();
}

void AudioPlayer::seek(milliseconds position) {
  if (position < milliseconds(0)) position = milliseconds(0);
  switch (core_->processing) {
    case PlayerProcessingState::ready:
      core_->seekNow(position);
      break;
    case PlayerProcessingState::loading:
      core_->pendingSeek = position;
      break;
    case PlayerProcessingState::idle:
    case PlayerProcessingState::completed:
      if (core_->source.empty()) break;
      core_->replay(!core_->paused && core_->processing != PlayerProcessingState::completed);
      core_->pendingSeek = position;
      core_->announce();
      break;
  }
}

void AudioPlayer::setSpeed(double speed) {
  mpv_set_property_async(core_->mpv, 0, "speed", MPV_FORMAT_DOUBLE, &speed);
  core_->speed = speed;
}

void AudioPlayer::setLoopMode(LoopMode mode) { core_->loop = mode; }

milliseconds AudioPlayer::position() const { return core_->position; }
std::optional<milliseconds> AudioPlayer::duration() const { return core_->duration; }
bool AudioPlayer::playing() const { return core_->state().playing; }
double AudioPlayer::speed() const { return core_->speed; }
LoopMode AudioPlayer::loopMode() const { return core_->loop; }
PlayerState AudioPlayer::state() const { return core_->state(); }

bool AudioPlayer::isAtEndPosition() const { return !core_->duration || core_->position >= *core_->duration; }

async::Stream<milliseconds> AudioPlayer::positionStream() const { return core_->positions.stream(); }
async::Stream<PlayerState> AudioPlayer::playerStateStream() const { return core_->states.stream(); }

}  // namespace tandrel::app
