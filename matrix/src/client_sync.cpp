// The long-poll sync loop.

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/format_exception.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/api/utils/json_parse.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/utils/client_init_exception.hpp"
#include "matrix/src/utils/run_benchmarked.hpp"
#include "matrix/src/utils/run_in_root.hpp"
#include "matrix/src/utils/sync_update_item_count.hpp"

namespace matrix {

namespace async = tandrel::async;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kLongPoll{30'000};
constexpr milliseconds kAnswerGrace{10'000};
constexpr milliseconds kRetryDelay{3'000};
constexpr milliseconds kNoTimeoutTokenWindow{60'000};
// Answers this large leave enough freed memory behind to be worth a trim.
constexpr std::int64_t kManyItems = 1000;

// The longest wait before a retry after answers that could not be read.
constexpr milliseconds kMostUnreadableBackoff{5 * 60'000};
// Passes that ran out of time double the grace of the next, up to this often.
constexpr int kMostGraceDoublings = 5;

// The answer, or none with the failure kept: a Matrix error and an answer
// that cannot be read as they are, any other as a lost connection.
async::Future<std::optional<SyncUpdate>> captureFailure(
    async::Future<SyncUpdate> request, std::shared_ptr<std::exception_ptr> captured) {
  try {
    co_return co_await std::move(request);
  } catch (const MatrixException&) {
    *captured = std::current_exception();
  } catch (const FormatException&) {
    *captured = std::current_exception();
  } catch (const TypeError&) {
    *captured = std::current_exception();
  } catch (...) {
    *captured = std::make_exception_ptr(SyncConnectionException());
  }
  co_return std::nullopt;
}

// The request and the reading of its answer. The deadline bounds only the
// wait for the answer to begin: an answer on its way is bounded by the
// transport's idle time-out, never cut off while it arrives.
async::Future<SyncUpdate> requestSync(Client& client, Api::SyncArguments arguments,
                                      std::optional<milliseconds> deadline,
                                      std::shared_ptr<bool> outOfTime) {
  auto sent = client.sendSync(std::move(arguments));
  std::optional<StreamedResponse> answer;
  if (!deadline) {
    answer = co_await std::move(sent);
  } else {
    try {
      answer = co_await async::timeout(std::move(sent), *deadline);
    } catch (const async::TimeoutException&) {
      *outOfTime = true;
      throw;
    }
  }
  co_return co_await Api::readSyncAnswer(std::move(*answer));
}

// The identity keys the answer's encrypted to-device messages come from.
std::vector<std::string> senderKeysOf(const SyncUpdate& answer) {
  std::vector<std::string> keys;
  if (!answer.toDevice) return keys;
  for (const auto& event : *answer.toDevice) {
    if (event.type != "m.room.encrypted" || !event.content.is_object()) continue;
    const auto key = event.content.find("sender_key");
    if (key != event.content.end() && key->is_string()) keys.push_back(key->get<std::string>());
  }
  return keys;
}

}  // namespace

void Client::setBackgroundSync(bool enabled) {
  backgroundSync = enabled;
  if (enabled) startBackgroundPass();
}

void Client::startBackgroundPass() {
  scope_.spawn([this]() -> async::Future<void> {
    std::exception_ptr failure;
    try {
      co_await startSync(std::nullopt);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) Logs::instance().e("Error thrown in root zone", describeException(failure));
  });
}

async::Future<void> Client::oneShotSync() { return startSync(std::nullopt); }

async::Future<void> Client::startSync(std::optional<milliseconds> timeout) {
  if (!runningPass_) {
    const auto generation = ++passGeneration_;
    auto pass = scope_.run([this, timeout, generation] { return syncPass(timeout, generation); })
                    .share();
    pass.ignoreErrors();
    if (!pass.isDone() && passGeneration_ == generation) runningPass_ = pass;
    co_await pass;
    co_return;
  }
  auto running = *runningPass_;
  co_await running;
}

async::Future<void> Client::syncPass(std::optional<milliseconds> timeout,
                                     std::uint64_t generation) {
  std::exception_ptr failure;
  try {
    co_await innerSync(timeout);
  } catch (...) {
    failure = std::current_exception();
  }
  if (passGeneration_ == generation) runningPass_.reset();
  if (backgroundSync && isLogged() && !disposed_) startBackgroundPass();
  if (failure) std::rethrow_exception(failure);
}

async::Future<void> Client::innerSync(std::optional<milliseconds> timeout) {
  if (retryDelay_.valid()) {
    auto previous = retryDelay_;
    co_await previous;
  }
  retryDelay_ = async::delay(kRetryDelay).share();
  if (!isLogged() || disposed_ || aborting_) co_return;
  if (initRunning_) {
    Logs::instance().d("Running sync while init isn't done yet, dropping request");
    co_return;
  }

  std::exception_ptr failure;
  try {
    if (prevBatch && !timeout) timeout = kLongPoll;
    co_await ensureNotSoftLoggedOut(timeout ? *timeout * 2 : kNoTimeoutTokenWindow);

    if (!syncFilterId && userID) {
      syncFilterId = co_await defineFilter(*userID, syncFilter);
      co_await database_->storeSyncFilterId(*syncFilterId);
    }

    auto captured = std::make_shared<std::exception_ptr>();
    auto outOfTime = std::make_shared<bool>(false);
    const auto deadline = answerDeadline(timeout);
    // Its own scope: a request given up on (out of time, or by abortSync)
    // ends there, and its connection with it, instead of downloading an
    // answer nobody reads.
    auto requestScope = std::make_shared<async::CancellationScope>();
    syncRequest_ = requestScope;
    auto request = captureFailure(
        requestScope->run([this, deadline, outOfTime,
                           arguments = Api::SyncArguments{.filter = syncFilterId,
                                                          .setPresence = presenceForSync,
                                                          .timeout = timeout,
                                                          .since = prevBatch}] {
          return requestSync(*this, arguments, deadline, outOfTime);
        }),
        captured);
    const auto requestId = ++lastRequestId_;
    currentRequestId_ = requestId;
    syncStatusStream.add({SyncStatus::waitingForResponse, std::nullopt, std::nullopt});

    auto answer = co_await std::move(request);
    requestScope->cancel();
    if (syncRequest_ == requestScope) syncRequest_.reset();
    // Aborted: whatever came back, answer or the failure of the stopped
    // request, is not this loop's any more.
    if (currentRequestId_ != requestId) {
      Logs::instance().w("Current sync request ID has changed. Dropping this sync loop!");
      co_return;
    }
    syncStatusStream.add({SyncStatus::processing, std::nullopt, std::nullopt});
    if (!answer) {
      if (*outOfTime) {
        ++missedDeadlines_;
        throw async::TimeoutException("Future not completed", *deadline);
      }
      if (*captured) std::rethrow_exception(*captured);
      throw std::runtime_error("Unknown sync error");
    }
    missedDeadlines_ = 0;
    for (auto* loaded : {&deviceKeysLoaded, &roomsLoaded, &accountDataLoaded}) {
      if (*loaded) {
        auto wait = **loaded;
        co_await wait;
      }
    }

    const auto items = static_cast<std::int64_t>(itemCount(*answer));
    const auto nextBatch = answer->nextBatch;
    // The devices its messages come from are held while it is processed,
    // so no send to them runs meanwhile.
    encryption::SyncEncryption::Release release = [] {};
    if (syncEncryption_) {
      auto hold = syncEncryption_->holdDevices(senderKeysOf(*answer));
      release = co_await hold;
    }
    struct Released {
      encryption::SyncEncryption::Release release;
      ~Released() { release(); }
    } released{std::move(release)};
    auto update = std::make_shared<SyncUpdate>(std::move(*answer));
    auto processed = std::make_shared<bool>(false);
    // The processing takes the answer over: it is not copied. The loads
    // above and the turn of the transaction are waits in which abortSync
    // may come: an answer aborted by then is dropped, not processed.
    processing_ = database_
                      ->transaction([this, update, processed, requestId]() -> async::Future<void> {
                        if (currentRequestId_ != requestId) return async::readyFuture();
                        *processed = true;
                        return processSyncAnswer(std::move(*update));
                      })
                      .share();
    processing_.ignoreErrors();
    co_await runBenchmarked(
        "Process sync",
        [processing = processing_]() -> async::Future<void> { co_await processing; }, items);
    if (!*processed) {
      Logs::instance().w("Current sync request ID has changed. Dropping this sync loop!");
      co_return;
    }
    if (disposed_ || aborting_) co_return;
    // What the processing of many events freed goes back now.
    if (items >= kManyItems) releaseFreedMemorySoon();
    prevBatch = nextBatch;
    syncStatusStream.add({SyncStatus::cleaningUp, std::nullopt, std::nullopt});
    runInRoot([database = database_] { return database->deleteOldFiles(); });
    released.release();
    released.release = [] {};
    if (encryption_) {
      co_await updateUserDeviceKeys();
      encryption_->onSync();
      std::exception_ptr queueFailure;
      try {
        co_await processToDeviceQueue();
      } catch (...) {
        queueFailure = std::current_exception();
      }
      if (queueFailure && async::detail::isCancellation(queueFailure)) std::rethrow_exception(queueFailure);
      if (queueFailure) {
        Logs::instance().w("The to-device queue is kept for later", describeException(queueFailure));
      }
    }
    retryDelay_ = async::readyFuture().share();
    unreadableAnswers_ = 0;
    syncStatusStream.add({SyncStatus::finished, std::nullopt, std::nullopt});
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;

  enum class Kind { unknownToken, softUnknownToken, matrix, connection, unreadable, other } kind =
      Kind::other;
  try {
    std::rethrow_exception(failure);
  } catch (const MatrixException& e) {
    kind = Kind::matrix;
    if (e.errcode() == "M_UNKNOWN_TOKEN") {
      const auto& raw = e.raw();
      const bool soft =
          raw.is_object() && raw.contains("soft_logout") && raw["soft_logout"] == true;
      kind = soft || tokenExpiresAt ? Kind::softUnknownToken : Kind::unknownToken;
    }
  } catch (const SyncConnectionException&) {
    kind = Kind::connection;
  } catch (const FormatException&) {
    kind = Kind::unreadable;
  } catch (const TypeError&) {
    kind = Kind::unreadable;
  } catch (...) {
  }

  switch (kind) {
    case Kind::softUnknownToken:
      syncStatusStream.add({SyncStatus::error, SdkError{failure}, std::nullopt});
      Logs::instance().w("The user has been logged out! Try to refresh token...",
                         describeException(failure));
      co_await handleSoftLogout();
      if (refreshUnsupported_ && isLogged()) {
        Logs::instance().w(
            "The user has been logged out! The server offers no token refresh, so the session "
            "cannot be recovered.");
        co_await clear(SessionClearReason::unknownToken);
      }
      break;
    case Kind::unknownToken:
      syncStatusStream.add({SyncStatus::error, SdkError{failure}, std::nullopt});
      Logs::instance().w(
          "The user has been logged out! No refresh token and the server did not offer a soft "
          "logout, so the session cannot be recovered.",
          describeException(failure));
      co_await clear(SessionClearReason::unknownToken);
      break;
    case Kind::matrix:
      syncStatusStream.add({SyncStatus::error, SdkError{failure}, std::nullopt});
      break;
    case Kind::connection:
      Logs::instance().w("Syncloop failed: Client has not connection to the server");
      syncStatusStream.add({SyncStatus::error, SdkError{failure}, std::nullopt});
      break;
    case Kind::unreadable: {
      // The server sends the same answer again: each retry waits twice as
      // long as the one before.
      const auto backoff = std::min(kRetryDelay * (std::int64_t{1} << std::min(unreadableAnswers_, 7)),
                                    kMostUnreadableBackoff);
      ++unreadableAnswers_;
      retryDelay_ = async::delay(backoff).share();
      Logs::instance().e("The sync answer cannot be read", describeException(failure));
      syncStatusStream.add({SyncStatus::error, SdkError{failure}, std::nullopt});
      break;
    }
    case Kind::other:
      if (!isLogged() || disposed_ || aborting_) co_return;
      Logs::instance().e("Error during processing events", describeException(failure));
      syncStatusStream.add({SyncStatus::error, SdkError{failure}, std::nullopt});
      break;
  }
}

std::optional<milliseconds> Client::answerDeadline(std::optional<milliseconds> timeout) const {
  if (!timeout) return std::nullopt;
  auto deadline = *timeout + kAnswerGrace * (1 << std::min(missedDeadlines_, kMostGraceDoublings));
  // A first sync is computed whole before its answer begins, which takes a
  // busy server far longer for a large account: only the transport's idle
  // bound applies to it.
  if (!prevBatch) deadline = std::max(deadline, defaultNetworkRequestTimeout);
  return deadline;
}

async::Future<void> Client::processSyncAnswer(SyncUpdate update) {
  auto nextBatch = update.nextBatch;
  // Runs in the loop's transaction; the processing opens none of its own.
  co_await _handleSync(std::move(update), Direction::f);
  if (nextBatch != prevBatch) co_await database_->storePrevBatch(std::move(nextBatch));
}

async::Future<void> Client::abortSync() {
  aborting_ = true;
  backgroundSync = false;
  currentRequestId_ = -1;
  // The long poll in flight is stopped with its connection: its answer would
  // be dropped anyway, after the whole of it had been downloaded.
  if (auto request = std::exchange(syncRequest_, nullptr)) request->cancel();
  if (processing_.valid()) {
    auto processing = processing_;
    try {
      co_await processing;
    } catch (...) {
    }
  }
  runningPass_.reset();
  aborting_ = false;
}

async::Future<SyncUpdate> Client::waitForRoomInSync(std::string roomId, bool join, bool leave) {
  const bool all = !join && !leave;
  auto listed = [roomId, all, join, leave](const SyncUpdate& update) {
    if (!update.rooms) return false;
    const auto& rooms = *update.rooms;
    return ((all && rooms.invite && rooms.invite->count(roomId)) ||
            ((all || join) && rooms.join && rooms.join->count(roomId)) ||
            ((all || leave) && rooms.leave && rooms.leave->count(roomId)));
  };
  // Under the client's scope, so a wait that never ends goes with the client.
  return scope_.run([this, listed]() -> async::Future<SyncUpdate> {
    // Both listen from the start: the pass may finish before this coroutine
    // resumes from seeing the room.
    struct Wait {
      async::Completer<SyncUpdate> done;
      std::optional<SyncUpdate> update;
    };
    auto wait = std::make_shared<Wait>();
    auto rooms = syncStream.stream().listen([wait, listed](const SyncUpdate& update) {
      if (!wait->update && listed(update)) wait->update = update;
    });
    auto statuses = syncStatusStream.stream().listen([wait](const SyncStatusUpdate& status) {
      if (wait->update && status.status == SyncStatus::finished && !wait->done.isCompleted()) {
        wait->done.complete(*wait->update);
      }
    });
    co_return co_await wait->done.future();
  });
}

async::Future<void> Client::ensureNotSoftLoggedOut(milliseconds window) {
  if (!tokenExpiresAt) co_return;
  if (*tokenExpiresAt - async::Clock::current()->now() <= window) co_await handleSoftLogout();
}

}  // namespace matrix
