#pragma once

// The export of an account ("Export session and wipe device"): the store's
// dump, which holds every secret of the account, encrypted with a
// passphrase the user types, as the Matrix key export encrypts room keys
// (PBKDF2-SHA-512, AES-256-CTR, HMAC-SHA-256), in a file readable by the
// user alone. The store is cleared only once that file is whole on disk.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "matrix/src/utils/async/future.hpp"

namespace matrix {
class Client;
}

namespace tandrel::l10n {
class L10n;
}

namespace tandrel::app {

class PageDialogs;

// The passphrase does not open the export, or the text is no export.
class AccountExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::int64_t kAccountExportRounds = 500'000;
inline constexpr std::string_view kAccountExportHeader = "-----BEGIN TANDRELCHAT ACCOUNT EXPORT-----";
inline constexpr std::string_view kAccountExportFooter = "-----END TANDRELCHAT ACCOUNT EXPORT-----";

// The armoured text of the encrypted `plaintext`. Heavy: run it in the
// background.
std::string encryptAccountExport(std::string_view plaintext, std::string_view passphrase,
                                 std::int64_t rounds = kAccountExportRounds);
// The plaintext; AccountExportError for a wrong passphrase or a damaged text.
std::string decryptAccountExport(std::string_view text, std::string_view passphrase);

// Encrypts in a worker and writes `path` whole or not at all, mode 0600.
async::Future<void> writeAccountExport(std::filesystem::path path, std::string dump, std::string passphrase,
                                       std::int64_t rounds = kAccountExportRounds);

// "quorvelchat-export-<date>.quorvelbackup", the date in the catalogue's
// language, month in full.
std::string accountExportFileName(const l10n::L10n& l10n);

// Where the user saves a file of that suggested name; none when cancelled.
using ChooseSaveLocation = std::function<async::Future<std::optional<std::filesystem::path>>(std::string fileName)>;

// The whole action for the client: the destructive confirmation, the
// passphrase (typed twice), the place to save, then behind the loading
// dialog the dump, the encrypted file and, only once it is written, the end
// of the session on this device. Any failure before that leaves the account
// as it was, its sync running again. Gives whether the export was written.
async::Future<bool> dehydrateAction(std::shared_ptr<matrix::Client> client, std::shared_ptr<PageDialogs> dialogs,
                                    std::shared_ptr<const l10n::L10n> l10n, ChooseSaveLocation chooseLocation,
                                    std::int64_t rounds = kAccountExportRounds);

}  // namespace tandrel::app
