/*
 * Routes method calls by channel name to the handler installed there and carries the answer back
 * through a future. The messenger owns the handler table and registrations refer to it weakly, so
 * a registration may outlive the messenger. A call picks its handler at once but runs it from a
 * callback on the main context. A missing handler, a throw, an invalid answer and a normal result
 * all end in the same completer.
 */
#include "engine/messenger.hpp"

#include <map>
#include <utility>

namespace tandrel::engine {

ChannelException::ChannelException(std::string code, const std::string& message,
                                   nlohmann::json details)
    : std::runtime_error(message), code_(std::move(code)), details_(std::move(details)) {}

MethodNotImplementedException::MethodNotImplementedException(const std::string& channel,
                                                             const std::string& method)
    : std::runtime_error("Method \"" + method + "\" is not implemented on channel \"" +
                         channel + "\""),
      channel_(channel),
      method_(method) {}

struct HandlerRegistration::Table {
  struct Entry {
    // Tells successive handlers of one channel apart: if id 1 is replaced by id 2, cancelling the
    // first registration finds id 2 in the table and leaves the entry alone.
    std::uint64_t id;
    MethodHandler handler;
  };
  std::map<std::string, Entry, std::less<>> handlers;
  // Starts at 1 because id 0 marks a registration that holds nothing.
  std::uint64_t nextId = 1;
};

HandlerRegistration::HandlerRegistration(std::weak_ptr<Table> table, std::string channel,
                                         std::uint64_t id)
    : table_(std::move(table)), channel_(std::move(channel)), id_(id) {}

HandlerRegistration::HandlerRegistration(HandlerRegistration&& other) noexcept
    : table_(std::move(other.table_)),
      channel_(std::move(other.channel_)),
      id_(std::exchange(other.id_, 0)) {}

HandlerRegistration& HandlerRegistration::operator=(HandlerRegistration&& other) noexcept {
  if (this != &other) {
    // Must come before the members are overwritten, as the old channel and id are needed to remove
    // the old handler.
    cancel();
    table_ = std::move(other.table_);
    channel_ = std::move(other.channel_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

HandlerRegistration::~HandlerRegistration() { cancel(); }

void HandlerRegistration::cancel() {
  if (auto table = table_.lock(); table && id_ != 0) {
    if (auto it = table->handlers.find(channel_); it != table->handlers.end() && it->second.id == id_) {
      table->handlers.erase(it);
    }
  }
  // Cleared even when nothing was erased, so a second cancel, or the destructor after a cancel,
  // does nothing.
  table_.reset();
  id_ = 0;
}

Messenger::Messenger() : table_(std::make_shared<HandlerRegistration::Table>()) {}

HandlerRegistration Messenger::setHandler(const std::string& channel, MethodHandler handler) {
  const auto id = table_->nextId++;
  table_->handlers.insert_or_assign(channel, HandlerRegistration::Table::Entry{id, std::move(handler)});
  return HandlerRegistration(table_, channel, id);
}

bool Messenger::hasHandler(const std::string& channel) const {
  return table_->handlers.contains(channel);
}

async::Future<nlohmann::json> Messenger::invoke(std::string channel, std::string method,
                                                nlohmann::json arguments) {
  async::Completer<nlohmann::json> completer;
  MethodHandler handler;
  if (auto it = table_->handlers.find(channel); it != table_->handlers.end()) {
    // A copy, so the pending call still reaches this handler if it is cancelled or replaced before
    // the callback runs. A handler installed after this point is not seen by the call.
    handler = it->second.handler;
  }
  MethodCall call{std::move(channel), std::move(method), std::move(arguments)};
  // Plug-ins answer from the main loop, as a message from outside would be.
  async::postToMainContext([completer, handler = std::move(handler), call = std::move(call)] {
    if (!handler) {
      completer.completeError(MethodNotImplementedException(call.channel, call.method));
      return;
    }
    async::Future<nlohmann::json> answer;
    try {
      answer = handler(call);
    } catch (...) {
      // Turns a throw from the handler itself into a failed future, so the caller sees it the same
      // way as an asynchronous error.
      completer.completeError(std::current_exception());
      return;
    }
    if (!answer.valid()) {
      completer.completeError(async::StateError("The handler of \"" + call.channel + "\" gave no answer"));
      return;
    }
    std::move(answer).onComplete([completer](async::Future<nlohmann::json> done) {
      async::completeFrom(completer, done);
    });
  });
  return completer.future();
}

async::Future<nlohmann::json> notImplemented(const MethodCall& call) {
  return async::Future<nlohmann::json>::error(
      MethodNotImplementedException(call.channel, call.method));
}

}  // namespace tandrel::engine
