/*
 * Writes a command's error and its summary as text. An unset list leaves its key out, while an
 * empty one is written as [].
 */
#include "matrix/src/utils/commands_extension.hpp"

#include <nlohmann/json.hpp>

namespace matrix {

std::string CommandException::toString() const {
  return std::string("CommandException: ") + what();
}

nlohmann::ordered_json DefaultCommandOutput::toJson() const {
  nlohmann::ordered_json json = {{"format", kFormat}};
  if (rooms) json["rooms"] = *rooms;
  if (users) json["users"] = *users;
  return json;
}

std::string DefaultCommandOutput::toString() const { return toJson().dump(); }

}  // namespace matrix
