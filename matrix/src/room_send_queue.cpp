/*
 * Orders the sends of one room by object lifetime: everything working on one transaction id shares
 * a Send, whose destructor passes the turn on. The shared State lists running sends weakly and
 * keeps the queue of turns, whose front may go out. start() registers a send, waitForTurn() queues
 * it, and dropping the last handle completes its turn. A held turn can keep a place for
 * interrupted sends, and cancel() marks a send and stops its work unless a request is out.
 */
#include "matrix/src/room_send_queue.hpp"

#include <algorithm>
#include <utility>

namespace matrix {

using tandrel::async::Future;

// A place in the queue. Later sends wait for `finished`.
struct RoomSendQueue::Turn {
  tandrel::async::Completer<void> completer;
  // Shared because several later sends may await the same turn. It is initialised from
  // `completer`, which therefore has to be declared first.
  tandrel::async::SharedFuture<void> finished = completer.future().share();
};

struct RoomSendQueue::State {
  // Running sends in the order they started; a send leaves with its last handle.
  std::vector<std::pair<std::string, std::weak_ptr<Send>>> sends;
  std::vector<std::shared_ptr<Turn>> queue;
  // The place kept in `queue` for the interrupted sends, while they are looked up.
  std::shared_ptr<Turn> held;
  std::vector<std::string> staleEchoesFailing;
};

RoomSendQueue::Send::Send(std::weak_ptr<State> state, std::string txid)
    : state_(std::move(state)),
      txid_(std::move(txid)),
      scope_(std::make_unique<tandrel::async::CancellationScope>()) {}

// A send may outlive the queue; with the state gone there is nobody left to wake.
RoomSendQueue::Send::~Send() {
  const auto state = state_.lock();
  if (!state) return;
  if (turn_) {
    turn_->completer.complete();
    std::erase(state->queue, turn_);
  }
  // The last handle is already gone when the destructor runs, so this send's own entry counts as
  // expired and is dropped too.
  std::erase_if(state->sends, [](const auto& entry) { return entry.second.expired(); });
}

// The place is taken during the call, before anything is awaited, so the order of calls is the
// order of sending. A resumed send already has its turn and keeps it.
Future<void> RoomSendQueue::Send::waitForTurn() {
  const auto state = state_.lock();
  if (!state) return tandrel::async::readyFuture();
  if (!turn_) {
    turn_ = std::make_shared<Turn>();
    state->queue.push_back(turn_);
  }
  return waitIn(state, turn_);
}

Future<void> RoomSendQueue::Send::waitIn(std::shared_ptr<State> state, std::shared_ptr<Turn> turn) {
  // The front is checked again after each wake-up. With A, B and C queued, C awaits A, then B; if
  // B leaves early, C finds itself in front once A ends.
  while (!state->queue.empty() && state->queue.front() != turn) {
    const auto first = state->queue.front();
    co_await first->finished;
  }
}

RoomSendQueue::RoomSendQueue() : state_(std::make_shared<State>()) {}

std::shared_ptr<RoomSendQueue::Send> RoomSendQueue::start(const std::string& txid) {
  for (const auto& [id, weak] : state_->sends) {
    if (id != txid) continue;
    // A cancelled send is passed over, so sending the same id again gets a fresh send even while
    // the old one is winding down.
    if (auto running = weak.lock(); running && !running->cancelled_) return running;
  }
  auto send = std::make_shared<Send>(state_, txid);
  state_->sends.emplace_back(txid, send);
  return send;
}

void RoomSendQueue::holdForInterruptedSends() {
  if (state_->held) return;
  state_->held = std::make_shared<Turn>();
  state_->queue.push_back(state_->held);
}

void RoomSendQueue::releaseInterruptedSends() {
  // Cleared first, so a second release does nothing.
  const auto held = std::exchange(state_->held, nullptr);
  if (!held) return;
  std::erase(state_->queue, held);
  held->completer.complete();
}

bool RoomSendQueue::staleEchoesHeld() const { return state_->held != nullptr; }

std::shared_ptr<RoomSendQueue::Send> RoomSendQueue::resumeInterrupted(const std::string& txid) {
  auto send = start(txid);
  if (send->turn_) return send;
  send->turn_ = std::make_shared<Turn>();
  auto& queue = state_->queue;
  // Inserting before the held turn keeps the resumed order: [held, X] becomes [A, held, X], then
  // [A, B, held, X]. With nothing held, find() gives the end and the send goes last.
  queue.insert(std::find(queue.begin(), queue.end(), state_->held), send->turn_);
  return send;
}

// Counts a cancelled send too, until its last handle is gone.
bool RoomSendQueue::isRunning(const std::string& txid) const {
  return std::any_of(state_->sends.begin(), state_->sends.end(), [&](const auto& entry) {
    return entry.first == txid && !entry.second.expired();
  });
}

std::vector<std::string> RoomSendQueue::runningTransactionIds() const {
  std::vector<std::string> ids;
  for (const auto& [id, weak] : state_->sends) {
    if (!weak.expired()) ids.push_back(id);
  }
  return ids;
}

bool RoomSendQueue::empty() const {
  // The held place is no send.
  const auto& queue = state_->queue;
  // Both checks are needed: a send that has started but not yet joined the queue shows only among
  // the running ids.
  return std::all_of(queue.begin(), queue.end(),
                     [&](const auto& turn) { return turn == state_->held; }) &&
         runningTransactionIds().empty();
}

bool RoomSendQueue::cancel(const std::string& txid) {
  // Held here: the work stopped below may hold the send's other handles.
  std::shared_ptr<Send> send;
  for (const auto& [id, weak] : state_->sends) {
    auto running = weak.lock();
    if (id == txid && running && !running->cancelled_) {
      send = std::move(running);
      break;
    }
  }
  if (!send) return false;
  // Marked before the work is stopped, so code woken by the cancellation can tell it from other
  // failures.
  send->cancelled_ = true;
  if (!send->onTheWire_) send->scope_->cancel();
  return true;
}

// A caller that gets true must call endFailingStaleEcho() afterwards, or the id stays blocked.
bool RoomSendQueue::startFailingStaleEcho(const std::string& id) {
  if (isFailingStaleEcho(id)) return false;
  state_->staleEchoesFailing.push_back(id);
  return true;
}

void RoomSendQueue::endFailingStaleEcho(const std::string& id) {
  auto& ids = state_->staleEchoesFailing;
  if (const auto found = std::find(ids.begin(), ids.end(), id); found != ids.end()) ids.erase(found);
}

bool RoomSendQueue::isFailingStaleEcho(const std::string& id) const {
  const auto& ids = state_->staleEchoesFailing;
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool RoomSendQueue::noStaleEchoFailing() const { return state_->staleEchoesFailing.empty(); }

}  // namespace matrix
