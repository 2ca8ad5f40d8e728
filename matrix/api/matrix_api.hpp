#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/api.hpp"
#include "matrix/api/generated/model/pusher_id.hpp"
#include "matrix/api/model/matrix_exception.hpp"

namespace matrix {

// The HTTP methods of MatrixApi::request, in this order.
enum class RequestType { GET, POST, PUT, DELETE };

// "RequestType.GET".
std::string toString(RequestType type);

// The body of MatrixApi::request: a text sent as it is, or a JSON value sent
// as compact JSON text. Empty text by default.
class RequestData {
 public:
  RequestData() = default;
  RequestData(std::string text) : text_(std::move(text)) {}
  RequestData(const char* text) : text_(text) {}
  RequestData(nlohmann::ordered_json json) : json_(std::move(json)) {}
  RequestData(const nlohmann::json& json) : json_(json) {}

  // The text that goes on the wire; fails when the JSON cannot be encoded.
  std::string encode() const;

 private:
  std::string text_;
  std::optional<nlohmann::ordered_json> json_;
};

// The API object with the hand-written calls; the client extends it.
class MatrixApi : public Api {
 public:
  // A JSON request to "_matrix" followed by `action` (which starts with "/"
  // and carries its identifiers already escaped). Status 500 to 599 fails
  // with Exception carrying the answer text; 400 to 499 with a
  // MatrixException carrying the answer; any other status gives the answer's
  // JSON object (an array comes back as {"chunk": array}). Without a
  // homeserver it fails at once with BareTextError "No homeserver specified.".
  // Built as an Endpoint: "authorization" whenever a token is set, and
  // "content-type" with the body of a POST or PUT.
  async::Future<nlohmann::json> request(RequestType type, std::string action,
                                        RequestData data = {},
                                        std::optional<QueryParameters> query = std::nullopt) const;

  // Fails with EventTooLarge.
  [[noreturn]] static void bodySizeExceeded();

  async::Future<void> deletePusher(PusherId pusher) const;
};

}  // namespace matrix
