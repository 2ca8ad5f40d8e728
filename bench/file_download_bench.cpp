// Memory of a 100 MB attachment download: the file streams to its partial
// file piece by piece as the network hands the pieces over, so the peak
// resident size above the baseline stays at a few pieces, however large the
// file. Reported as counters: MB above the baseline at the peak (from
// /proc/self/status), how often listeners heard of progress, and MB/s.
// Under AddressSanitizer run it with ASAN_OPTIONS=quarantine_size_mb=0,
// or the freed pieces it keeps aside count as held: about 10 MB above the
// baseline then, against 100 MB for a download held whole.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <sigc++/connection.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/utils/file_download.hpp"
#include "bench/bench_account.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/timestamp.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/http_client.hpp"

namespace {

constexpr std::int64_t kFileSize = 100 * 1024 * 1024;
// What a socket read typically hands over.
constexpr std::size_t kPiece = 64 * 1024;

using bench::resetPeak;
using bench::statusMegabytes;

// The rest of the loop runs before the next piece, as between two reads of
// a socket.
tandrel::async::Future<void> nextLoopTurn() {
  tandrel::async::Completer<void> turn;
  auto future = turn.future();
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        std::unique_ptr<tandrel::async::Completer<void>> done(static_cast<tandrel::async::Completer<void>*>(data));
        done->complete();
        return G_SOURCE_REMOVE;
      },
      new tandrel::async::Completer<void>(turn), nullptr);
  return future;
}

// A body made piece by piece as it is read: the server side holds nothing.
class MadeBody : public matrix::HttpBodyStream {
 public:
  explicit MadeBody(std::int64_t size) : left_(size) {}
  tandrel::async::Future<std::optional<matrix::Bytes>> read() override {
    if (left_ == 0) co_return std::nullopt;
    co_await nextLoopTurn();
    const auto size = static_cast<std::size_t>(std::min<std::int64_t>(left_, kPiece));
    matrix::Bytes piece(size, static_cast<std::uint8_t>(left_ % 251));
    left_ -= static_cast<std::int64_t>(size);
    co_return piece;
  }

 private:
  std::int64_t left_;
};

// The homeserver's versions and its media download of the large file.
class MediaServer : public matrix::HttpClient {
 public:
  tandrel::async::Future<matrix::StreamedResponse> send(matrix::HttpRequest request) override {
    matrix::StreamedResponse response;
    if (request.url.find("/_matrix/client/versions") != std::string::npos) {
      const std::string body = R"({"versions":["v1.11"]})";
      response.statusCode = 200;
      response.contentLength = static_cast<std::int64_t>(body.size());
      response.body = std::make_shared<Fixed>(matrix::Bytes(body.begin(), body.end()));
    } else if (request.url.find("/media/download/") != std::string::npos) {
      response.statusCode = 200;
      response.contentLength = kFileSize;
      response.body = std::make_shared<MadeBody>(kFileSize);
    } else {
      response.statusCode = 404;
      response.body = std::make_shared<Fixed>(matrix::Bytes{});
    }
    co_return response;
  }

 private:
  struct Fixed : matrix::HttpBodyStream {
    explicit Fixed(matrix::Bytes bytes) : bytes(std::move(bytes)) {}
    tandrel::async::Future<std::optional<matrix::Bytes>> read() override {
      if (done) co_return std::nullopt;
      done = true;
      co_return bytes;
    }
    matrix::Bytes bytes;
    bool done = false;
  };
};

void BM_DownloadOf100MB(benchmark::State& state) {
  double baseline = 0, peak = 0, seconds = 0;
  int progressHeard = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::Account account;
    account.client->homeserver = matrix::Uri::parse("https://bench.localhost");
    account.client->bearerToken = "token";
    account.client->httpClient = std::make_shared<MediaServer>();
    auto room = std::make_shared<matrix::Room>("!files:bench.localhost", *account.client);
    const std::filesystem::path downloads = account.folder.file("downloads");
    tandrel::app::FileDownload::setDownloadsFolder(downloads);
    // Larger than any media cache: it streams to the disk.
    matrix::Event event({{"msgtype", "m.file"},
                         {"body", "large.bin"},
                         {"url", "mxc://bench.localhost/large"},
                         {"info", {{"size", kFileSize}}}},
                        "m.room.message", "$large" + std::to_string(state.iterations()), "@alice:bench.localhost",
                        matrix::timestampFromMilliseconds(1), room);
    auto download = std::make_shared<tandrel::app::FileDownload>(event);
    progressHeard = 0;
    sigc::connection heard = download->signal_changed().connect([&] {
      if (download->state() == tandrel::app::DownloadState::running && download->progress()) ++progressHeard;
    });
    baseline = statusMegabytes("VmRSS");
    resetPeak();
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    bench::finish(download->start());
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    state.PauseTiming();
    peak = statusMegabytes("VmHWM");
    heard.disconnect();
    std::error_code error;
    const auto size = std::filesystem::file_size(download->targetFile(), error);
    if (error || size != static_cast<std::uintmax_t>(kFileSize)) {
      state.SkipWithError("the download did not finish whole");
    }
    tandrel::app::FileDownload::setDownloadsFolder(std::nullopt);
    state.ResumeTiming();
  }
  state.counters["peak_above_baseline_MB"] = peak - baseline;
  state.counters["progress_updates"] = progressHeard;
  state.counters["MB_per_s"] = static_cast<double>(kFileSize) / (1024.0 * 1024.0) / seconds;
}

const bool quietLogs = [] {
  matrix::Logs::instance().setSink([](std::string_view) {});
  return true;
}();

// One run per process: a second one would start from the first one's heap.
BENCHMARK(BM_DownloadOf100MB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
