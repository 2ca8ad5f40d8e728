#pragma once

// The sends of one room: which transaction ids are running, the first-in,
// first-out order in which their events go out, and the stale echoes being
// written back as failed. The room owns one; the sending pipeline holds a
// Send from the first step of a send (an upload included) to its end.
//
//   auto send = room->sendQueue.start(txid);   // running from here on
//   co_await send->waitForTurn();              // after the earlier sends
//   ...                                        // attempts
//   send.reset();                              // over: the next one goes

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/async/cancellation_scope.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {

class RoomSendQueue {
  struct State;
  struct Turn;

 public:
  struct Encrypted {
    std::string type;
    nlohmann::json content;
  };

  // One running send. Every handle of one transaction id is the same send;
  // it ends (leaves the queue and the running ids) with its last handle.
  class Send {
   public:
    Send(std::weak_ptr<State> state, std::string txid);
    ~Send();
    Send(const Send&) = delete;
    Send& operator=(const Send&) = delete;

    const std::string& txid() const { return txid_; }
    // Joins the queue (once) and completes when every send that joined it
    // before has ended.
    tandrel::async::Future<void> waitForTurn();

    // Awaits what `fn` starts so that cancelling the send stops it there:
    // the work is ended and the result fails with CancelledException.
    template <class F>
    auto stoppable(F&& fn) {
      using R = std::invoke_result_t<F&>;
      return scope_->run([fn = std::forward<F>(fn)]() mutable -> R { co_return co_await fn(); });
    }
    // While a request that may deliver the event is out, cancelling only
    // marks the send: whether the server has it shows in the answer.
    void setOnTheWire(bool onTheWire) { onTheWire_ = onTheWire; }
    bool onTheWire() const { return onTheWire_; }
    bool cancelled() const { return cancelled_; }

    // What the first attempt encrypted; later attempts send it again.
    std::optional<Encrypted> encrypted;

   private:
    friend class RoomSendQueue;
    static tandrel::async::Future<void> waitIn(std::shared_ptr<State> state,
                                               std::shared_ptr<Turn> turn);

    std::weak_ptr<State> state_;
    std::string txid_;
    std::shared_ptr<Turn> turn_;
    bool onTheWire_ = false;
    bool cancelled_ = false;
    // Ends with the scope current at the start (the client's).
    std::unique_ptr<tandrel::async::CancellationScope> scope_;
  };

  RoomSendQueue();
  RoomSendQueue(const RoomSendQueue&) = delete;
  RoomSendQueue& operator=(const RoomSendQueue&) = delete;

  // The running send of `txid`, or a new one.
  std::shared_ptr<Send> start(const std::string& txid);
  // Whether a send of this transaction id is running: its echo is no stale one.
  bool isRunning(const std::string& txid) const;
  // The running transaction ids, in the order their sends started.
  std::vector<std::string> runningTransactionIds() const;
  // No send is running or waiting.
  bool empty() const;
  // Stops the running send of `txid` where it has not reached the server;
  // one on the wire is only marked. False when none runs.
  bool cancel(const std::string& txid);

  // From the room's load until the sends an earlier run left unfinished are
  // looked up to be sent again: no echo of the room counts as stale, and
  // those sends keep the first place in the queue, so a send started
  // meanwhile goes out after them.
  void holdForInterruptedSends();
  void releaseInterruptedSends();
  bool staleEchoesHeld() const;
  // The send of an interrupted echo, in the queue at once: at the held place
  // behind the ones resumed before it, or last when nothing is held.
  std::shared_ptr<Send> resumeInterrupted(const std::string& txid);

  // A stale echo written back as failed: reading it again meanwhile must not
  // start that twice. False when it is being written already.
  bool startFailingStaleEcho(const std::string& id);
  void endFailingStaleEcho(const std::string& id);
  bool isFailingStaleEcho(const std::string& id) const;
  bool noStaleEchoFailing() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace matrix
