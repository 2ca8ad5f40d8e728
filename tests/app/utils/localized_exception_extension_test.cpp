/*
 * Checks which English text toLocalizedString gives for a failure, depending on the type of the
 * error, its server code and what the user was doing. The errors are built as exception pointers
 * by two small helpers and listed in one table with an optional context and the expected text.
 * Several rows repeat an error with another context, or a context with another error, and so pin
 * down which of the two decides.
 */
#include "app/utils/localized_exception_extension.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/utils/matrix_sdk_extensions/client_exceptions.hpp"
#include "matrix/encryption/ssss.hpp"
#include "app/utils/other_party_can_receive.hpp"
#include "engine/messenger.hpp"
#include "l10n/l10n_en.hpp"
#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/src/utils/async/errors.hpp"
#include "matrix/src/utils/http_client.hpp"

namespace tandrel::app {
namespace {

using Context = std::optional<ExceptionContext>;

// Without an error text the key is left out of the JSON altogether, which is how the "unknown code
// without text" row comes to expect "Unknown error".
std::exception_ptr matrixError(const char* errcode, const char* error = nullptr) {
  nlohmann::json raw{{"errcode", errcode}};
  if (error) raw["error"] = error;
  return std::make_exception_ptr(matrix::MatrixException(raw));
}

// Takes any copyable type, since the table also needs a std::string and an int, which do not
// derive from std::exception. The pointer holds the type as passed in, so a handler for that exact
// type can match.
template <class E>
std::exception_ptr failure(E e) {
  return std::make_exception_ptr(std::move(e));
}

TEST(LocalizedExceptionTest, EveryKindOfFailureGetsItsText) {
  const l10n::L10nEn en;
  struct Case {
    const char* what;
    // A pointer lets one table hold errors of unrelated types.
    std::exception_ptr error;
    // Empty braces in a row mean that no context is given.
    Context context;
    std::string expected;
  };
  // The context does not simply win. With joinRoom, M_FORBIDDEN still gives "No permission" and a
  // plain string is shown as it is, but M_NOT_FOUND, a platform error with an empty message and a
  // StateError become the text about being unable to join. Without a context, the same M_NOT_FOUND
  // shows the server's own words. A FormatException blames the URL only under checkHomeserver. In
  // the first row the limit is the second number, counted in decimal megabytes: 1,540,000 /
  // 1,000,000 = 1.54.
  const Case cases[] = {
      {"upload too big", failure(matrix::FileTooBigMatrixException(2'000'000, 1'540'000)), {},
       "Unable to send! The server only supports attachments up to 1.54 MB."},
      {"nobody can read it", failure(OtherPartyCanNotReceiveMessages()), ExceptionContext::joinRoom,
       std::string(en.otherPartyNotLoggedIn())},
      {"forbidden while changing the password", matrixError("M_FORBIDDEN", "Invalid password"),
       ExceptionContext::changePassword, "Your entered password is wrong"},
      {"forbidden while joining", matrixError("M_FORBIDDEN"), ExceptionContext::joinRoom, "No permission"},
      {"forbidden anywhere", matrixError("M_FORBIDDEN"), {}, "No permission"},
      {"rate limited", matrixError("M_LIMIT_EXCEEDED"), ExceptionContext::joinRoom,
       "Too many requests. Please try again later!"},
      {"not found while joining", matrixError("M_NOT_FOUND", "No such room"), ExceptionContext::joinRoom,
       std::string(en.unableToJoinChat())},
      {"other server error", matrixError("M_NOT_FOUND", "No such room"), {},
       "The server has replied with an error message: No such room"},
      {"unknown code without text", matrixError("ORG_EXAMPLE_ODD"), {},
       "The server has replied with an error message: Unknown error"},
      {"wrong recovery key", failure(matrix::encryption::InvalidPassphraseException()), {},
       std::string(en.wrongRecoveryKey())},
      {"cancelled in the browser", failure(engine::ChannelException("CANCELED", "User closed")), {},
       "The process was canceled."},
      {"platform message", failure(engine::ChannelException("FAILED", "Portal said no")), {},
       "Portal said no"},
      {"platform error without message falls through", failure(engine::ChannelException("FAILED", "")),
       ExceptionContext::joinRoom, std::string(en.unableToJoinChat())},
      {"login types", failure(matrix::BadServerLoginTypesException({"m.login.cas", "m.login.x"},
                                                                   {"m.login.password", "m.login.sso"})),
       {},
       "The homeserver supports the login types:\n\"m.login.cas, m.login.x\"\nBut this app supports "
       "only:\n\"m.login.password, m.login.sso\""},
      {"transport failure", failure(matrix::HttpClientException("Connection refused")), {},
       "No connection to the server"},
      {"sync without answer", failure(matrix::SyncConnectionException()), {}, "No connection to the server"},
      {"file system failure",
       failure(std::filesystem::filesystem_error("read", std::make_error_code(std::errc::io_error))), {},
       "No connection to the server"},
      {"not a homeserver", failure(matrix::FormatException("Unexpected character")),
       ExceptionContext::checkHomeserver, "Doesn't seem to be a compatible homeserver. Wrong URL?"},
      {"no support contacts", failure(nlohmann::json::parse_error::create(101, 1, "bad", nullptr)),
       ExceptionContext::checkServerSupportInfo, "Server does not provide any valid contact information"},
      {"format error elsewhere", failure(matrix::FormatException("Unexpected character")), {},
       "Unfortunately, an unexpected error has occurred: Unexpected character"},
      {"plain text", failure(std::string("Something odd")), ExceptionContext::joinRoom, "Something odd"},
      {"bare text error", failure(matrix::BareTextError("Shown as it is")), {}, "Shown as it is"},
      {"anything else while joining", failure(async::StateError("odd")), ExceptionContext::joinRoom,
       std::string(en.unableToJoinChat())},
      {"anything else", failure(async::StateError("odd")), {},
       "Unfortunately, an unexpected error has occurred: odd"},
      {"not even an exception", failure(42), {},
       "Unfortunately, an unexpected error has occurred: Unknown error"},
  };
  // The row's description is printed on a mismatch, as all rows share this one check.
  for (const auto& c : cases) EXPECT_EQ(toLocalizedString(c.error, en, c.context), c.expected) << c.what;
}

}  // namespace
}  // namespace tandrel::app
