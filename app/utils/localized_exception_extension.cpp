/*
 * Maps a stored exception to text for the user by rethrowing it and letting the first matching
 * handler choose the words. Handlers are tried top to bottom, so types derived from
 * matrix::Exception or std::exception must stay above those two, which would otherwise take them.
 * The optional context changes the wording of some failures, through fallback, formatError and the
 * MatrixException handler. Anything unmatched ends in the generic text.
 */
#include "app/utils/localized_exception_extension.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "app/utils/matrix_sdk_extensions/client_exceptions.hpp"
#include "matrix/encryption/ssss.hpp"
#include "app/utils/other_party_can_receive.hpp"
#include "engine/messenger.hpp"
#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/src/utils/http_client.hpp"
#include "matrix/src/utils/uri.hpp"

namespace tandrel::app {
namespace {

// The set's text form with its braces turned into double quotes.
template <class C>
std::string quotedSet(const C& set) {
  // setText always writes both braces, so front() and back() exist even for an empty set, which
  // becomes a bare pair of quotes; {a, b} becomes "a, b".
  std::string text = matrix::BadServerLoginTypesException::setText(set);
  text.front() = '"';
  text.back() = '"';
  return text;
}

std::string fallback(const std::string& text, const l10n::L10n& l10n,
                     std::optional<ExceptionContext> context) {
  if (context == ExceptionContext::joinRoom) return std::string(l10n.unableToJoinChat());
  return l10n.unexpectedErrorOccurded(text);
}

// Failures that are parsing failures of one kind or another.
std::string formatError(const l10n::L10n& l10n, std::optional<ExceptionContext> context,
                                       const std::string& text) {
  // An answer that cannot be parsed suggests that the address is no homeserver or offers no
  // contact data, so these two checks get their own words; in other contexts the text goes to
  // fallback.
  if (context == ExceptionContext::checkHomeserver) {
    return std::string(l10n.doesNotSeemToBeAValidHomeserver());
  }
  if (context == ExceptionContext::checkServerSupportInfo) {
    return std::string(l10n.noContactInformationProvided());
  }
  return fallback(text, l10n, context);
}

}  // namespace

std::string toLocalizedString(const std::exception_ptr& error, const l10n::L10n& l10n,
                              std::optional<ExceptionContext> context) {
  // Rethrowing a null exception_ptr is undefined, so it is handled before the try block.
  if (!error) return fallback("null", l10n, context);
  try {
    std::rethrow_exception(error);
  } catch (const matrix::FileTooBigMatrixException& e) {
    return l10n.fileIsTooBigForServer(matrix::FileTooBigMatrixException::formatFileSize(e.maxFileSize()));
  } catch (const OtherPartyCanNotReceiveMessages&) {
    return std::string(l10n.otherPartyNotLoggedIn());
  } catch (const matrix::MatrixException& e) {
    switch (e.error()) {
      case matrix::MatrixError::M_FORBIDDEN:
        // M_FORBIDDEN while changing the password is taken as a wrong password. This case does not
        // look at joinRoom, so a forbidden join reads as missing permission.
        return std::string(context == ExceptionContext::changePassword ? l10n.passwordIsWrong()
                                                                       : l10n.noPermission());
      case matrix::MatrixError::M_LIMIT_EXCEEDED:
        return std::string(l10n.tooManyRequestsWarning());
      default:
        if (context == ExceptionContext::joinRoom) return std::string(l10n.unableToJoinChat());
        return l10n.serverRespondedWithError(e.errorMessage());
    }
  } catch (const matrix::encryption::InvalidPassphraseException&) {
    return std::string(l10n.wrongRecoveryKey());
  } catch (const engine::ChannelException& e) {
    // Cancellation is recognised by its code, whatever message comes with it; an empty message
    // would show nothing, so it goes to fallback.
    if (e.code() == "CANCELED") return std::string(l10n.theProcessWasCanceled());
    const std::string message = e.what();
    if (!message.empty()) return message;
    return fallback(message, l10n, context);
  } catch (const matrix::BadServerLoginTypesException& e) {
    return l10n.badServerLoginTypesException(quotedSet(e.serverLoginTypes), quotedSet(e.supportedLoginTypes));
  } catch (const std::system_error&) {
    // File, stream and socket failures all arrive as system errors.
    return std::string(l10n.noConnectionToTheServer());
  } catch (const matrix::SyncConnectionException&) {
    return std::string(l10n.noConnectionToTheServer());
  } catch (const matrix::HttpClientException&) {
    return std::string(l10n.noConnectionToTheServer());
  } catch (const matrix::FormatException& e) {
    // A parsing failure while joining passes through formatError into fallback and yields the
    // unable-to-join text.
    return formatError(l10n, context, e.what());
  } catch (const matrix::UriFormatException& e) {
    return formatError(l10n, context, e.what());
  } catch (const matrix::TypeError& e) {
    return formatError(l10n, context, e.what());
  } catch (const nlohmann::json::parse_error& e) {
    return formatError(l10n, context, e.what());
  } catch (const matrix::BareTextError& e) {
    return e.what();
  } catch (const std::string& text) {
    // Thrown text is returned as it is, whatever the context, with no generic wording around it.
    return text;
  } catch (const char* text) {
    return text ? std::string(text) : fallback("null", l10n, context);
  } catch (const matrix::Exception& e) {
    return fallback(e.toString(), l10n, context);
  } catch (const std::exception& e) {
    return fallback(e.what(), l10n, context);
  } catch (...) {
    return fallback("Unknown error", l10n, context);
  }
}

}  // namespace tandrel::app
