#pragma once

// The records of the slash commands. The command table itself lives on the
// client (Client::addCommand, Client::parseAndRunCommand).

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/src/event.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {

class Client;
class Room;

// What a command is run with.
struct CommandArgs {
  // For a command, what follows the first blank behind the command word;
  // for a plain message the whole text; for "//..." the text less one slash.
  std::string message;
  std::optional<std::string> editEventId;
  std::optional<Event> inReplyTo;
  // The account. Commands run under its scope and end with it, so a plain
  // pointer: holding the client from its own work would keep it alive.
  Client* client = nullptr;
  std::shared_ptr<Room> room;
  std::optional<std::string> threadRootEventId;
};

// Where a command typed in a room was typed: the edit, reply and thread it
// belongs to.
struct CommandContext {
  std::optional<std::string> editEventId;
  std::optional<Event> inReplyTo;
  std::optional<std::string> threadRootEventId;
};

// A command refused its arguments before doing anything; what() is the
// text shown to the user.
class CommandException : public std::runtime_error {
 public:
  explicit CommandException(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
  // "CommandException: " and the message.
  std::string toString() const;
};

// The summary a command writes to an output buffer when it is given one.
struct DefaultCommandOutput {
  std::optional<std::vector<std::string>> rooms;
  std::optional<std::vector<std::string>> users;

  static constexpr const char* kFormat = "com.corvane.default_command_output";
  // {"format", then "rooms" and "users" when set}, in this order.
  nlohmann::ordered_json toJson() const;
  std::string toString() const;
};

// A command: gives the id of the event it sent, where it sends one. The
// output buffer may be null; a command appends its summary to it.
using CommandHandler = std::function<tandrel::async::Future<std::optional<std::string>>(
    CommandArgs args, std::shared_ptr<std::string> output)>;

}  // namespace matrix
