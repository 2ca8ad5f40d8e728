/*
 * Turns an account dump into a passphrase-protected text file and back, and runs the dialogs that
 * export an account and then clear it. The bytes are version, salt, IV, rounds, ciphertext and MAC
 * in that order, wrapped as base64 between a header and a footer line. Writing encrypts first and
 * then authenticates everything before the MAC; reading checks the MAC before it decrypts.
 * dehydrateAction() collects consent, passphrase and path, and clears the account only once the
 * file is written.
 */
#include "app/utils/account_export.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "app/utils/date_time_extension.hpp"
#include "app/utils/private_files.hpp"
#include "app/widgets/page_dialogs.hpp"
#include "l10n/l10n.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/encryption/olm/primitives.hpp"
#include "matrix/encryption/utils/secure_random.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/utils/async/background.hpp"

namespace tandrel::app {
namespace {

namespace olm = matrix::olm;
using matrix::Bytes;

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kSaltLength = 16;
constexpr std::size_t kIvLength = 16;
constexpr std::size_t kMacLength = 32;
// The 4 is the round count, so the header takes 1 + 16 + 16 + 4 = 37 bytes. Both directions rely
// on this layout; a change to it needs a new kVersion, as the reader refuses a version other than
// its own.
constexpr std::size_t kHeaderLength = 1 + kSaltLength + kIvLength + 4;
constexpr std::size_t kLineLength = 96;

// The destructor overwrites both keys, also when an exception leaves the function that holds them.
struct Keys {
  std::array<std::uint8_t, 32> aes{};
  std::array<std::uint8_t, 32> hmac{};
  ~Keys() {
    std::memset(aes.data(), 0, aes.size());
    std::memset(hmac.data(), 0, hmac.size());
  }
};

// One derivation gives 64 bytes: the first 32 encrypt and the last 32 authenticate. The keys are
// filled in place, and the buffer they came from is overwritten.
void deriveKeys(Keys& keys, std::string_view passphrase, std::span<const std::uint8_t> salt, std::int64_t rounds) {
  auto derived = olm::pbkdf2Sha512(passphrase, salt, rounds, 64);
  std::copy_n(derived.begin(), 32, keys.aes.begin());
  std::copy_n(derived.begin() + 32, 32, keys.hmac.begin());
  std::memset(derived.data(), 0, derived.size());
}

std::string armour(const Bytes& bytes) {
  gchar* encoded = g_base64_encode(bytes.data(), bytes.size());
  const std::string base64(encoded);
  g_free(encoded);
  std::string text(kAccountExportHeader);
  text += '\n';
  // 96 base64 characters stand for 72 bytes. substr() stops at the end of the text, so the last
  // line may be shorter.
  for (std::size_t at = 0; at < base64.size(); at += kLineLength) {
    text += base64.substr(at, kLineLength);
    text += '\n';
  }
  text += kAccountExportFooter;
  text += '\n';
  return text;
}

Bytes unarmour(std::string_view text) {
  const auto begin = text.find(kAccountExportHeader);
  const auto end = text.find(kAccountExportFooter);
  // The footer has to follow the header; otherwise the length computed below would wrap around.
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    throw AccountExportError("This is no account export");
  }
  std::string base64;
  for (char c : text.substr(begin + kAccountExportHeader.size(), end - begin - kAccountExportHeader.size())) {
    // Drops the line breaks armour() put in, and any other character outside the base64 alphabet.
    if (g_ascii_isalnum(c) || c == '+' || c == '/' || c == '=') base64 += c;
  }
  gsize length = 0;
  guchar* decoded = g_base64_decode(base64.c_str(), &length);
  Bytes bytes(decoded, decoded + length);
  g_free(decoded);
  return bytes;
}

}  // namespace

// The rounds must be at least 1 and fit 32 bits, since four bytes hold them and the reader derives
// its keys from those. Salt and IV are drawn anew on each call, so the same dump and passphrase
// give a different text each time.
std::string encryptAccountExport(std::string_view plaintext, std::string_view passphrase, std::int64_t rounds) {
  olm::initOlmLibrary();
  const auto salt = matrix::secureRandomBytes(kSaltLength);
  auto iv = matrix::secureRandomBytes(kIvLength);
  // Bit 63 clear: the counter never wraps into the upper half, as in the
  // key export other clients read.
  iv[8] &= 0x7f;
  Keys keys;
  deriveKeys(keys, passphrase, salt, rounds);

  Bytes out;
  out.push_back(kVersion);
  out.insert(out.end(), salt.begin(), salt.end());
  out.insert(out.end(), iv.begin(), iv.end());
  // Highest byte first: 100000 is 0x000186A0 and is stored as 00 01 86 A0.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(rounds >> shift));
  const auto cipher = olm::aes256Ctr(olm::bytesOf(plaintext), keys.aes, std::span<const std::uint8_t, 16>(iv.data(), 16));
  out.insert(out.end(), cipher.begin(), cipher.end());
  // Covers all bytes so far, header included, so a changed salt, IV or round count is refused just
  // like changed ciphertext.
  const auto mac = olm::hmacSha256(keys.hmac, out);
  out.insert(out.end(), mac.begin(), mac.end());
  return armour(out);
}

std::string decryptAccountExport(std::string_view text, std::string_view passphrase) {
  olm::initOlmLibrary();
  const auto bytes = unarmour(text);
  // The shortest export, of an empty dump, has 37 + 32 = 69 bytes. Checking the size first keeps
  // the fixed offsets below, and the subtraction of the MAC length, in range.
  if (bytes.size() < kHeaderLength + kMacLength || bytes[0] != kVersion) {
    throw AccountExportError("This is no account export");
  }
  const std::span<const std::uint8_t> all(bytes);
  const auto salt = all.subspan(1, kSaltLength);
  const auto iv = all.subspan<1 + kSaltLength, kIvLength>();
  std::int64_t rounds = 0;
  // Undoes the shifts of the writer: 00 01 86 A0 gives 100000 again.
  for (std::size_t i = 0; i < 4; ++i) rounds = (rounds << 8) | bytes[1 + kSaltLength + kIvLength + i];
  if (rounds < 1) throw AccountExportError("This is no account export");
  Keys keys;
  deriveKeys(keys, passphrase, salt, rounds);
  const auto signedPart = all.first(bytes.size() - kMacLength);
  const auto mac = olm::hmacSha256(keys.hmac, signedPart);
  // A wrong passphrase gives another HMAC key, so it cannot be told from a damaged file and both
  // end here.
  if (!olm::constantTimeEquals(mac, all.last(kMacLength))) {
    throw AccountExportError("The passphrase does not open this export");
  }
  // Counter mode adds a key stream to the data, so the same call decrypts, and the result is as
  // long as the ciphertext.
  const auto plain = olm::aes256Ctr(all.subspan(kHeaderLength, bytes.size() - kHeaderLength - kMacLength), keys.aes, iv);
  return std::string(plain.begin(), plain.end());
}

async::Future<void> writeAccountExport(std::filesystem::path path, std::string dump, std::string passphrase,
                                       std::int64_t rounds) {
  // Key derivation is slow by design, so it runs with the encryption and the file write away from
  // the caller's thread. The lambda is mutable because it overwrites its own dump and passphrase
  // once the text is made.
  co_await async::runInBackground([path = std::move(path), dump = std::move(dump), passphrase = std::move(passphrase),
                                   rounds]() mutable {
    const auto text = encryptAccountExport(dump, passphrase, rounds);
    std::fill(dump.begin(), dump.end(), '\0');
    std::fill(passphrase.begin(), passphrase.end(), '\0');
    writeFileReplacing(path, text, kPrivateFileMode);
  });
}

std::string accountExportFileName(const l10n::L10n& l10n) {
  return "quorvelchat-export-" + localizedFullDate(localNow(), l10n) + ".quorvelbackup";
}

async::Future<bool> dehydrateAction(std::shared_ptr<matrix::Client> client, std::shared_ptr<PageDialogs> dialogs,
                                    std::shared_ptr<const l10n::L10n> l10n, ChooseSaveLocation chooseLocation,
                                    std::int64_t rounds) {
  const auto sure = co_await dialogs->confirm({.title = std::string(l10n->dehydrate()),
                                               .message = std::string(l10n->dehydrateWarning()),
                                               .isDestructive = true});
  // Leaving any of the questions, here or further down, returns false before the client has been
  // touched.
  if (sure != OkCancelResult::ok) co_return false;
  auto passphrase = co_await dialogs->askText(
      {.title = std::string(l10n->chooseAStrongPassword()),
       .obscureText = true,
       .validator = [refusal = std::string(l10n->pleaseChooseAStrongPassword())](const std::string& text)
           -> std::optional<std::string> {
         if (text.empty()) return refusal;
         return std::nullopt;
       }});
  if (!passphrase) co_return false;
  // The validator refuses text that differs from the first answer, so the repeated one need only
  // be present; the first is what encrypts.
  auto repeated = co_await dialogs->askText(
      {.title = std::string(l10n->repeatPassword()),
       .obscureText = true,
       .validator = [first = *passphrase, refusal = std::string(l10n->passwordsDoNotMatch())](
                        const std::string& text) -> std::optional<std::string> {
         if (text != first) return refusal;
         return std::nullopt;
       }});
  if (!repeated) co_return false;
  auto path = co_await chooseLocation(accountExportFileName(*l10n));
  if (!path) co_return false;

  auto written = co_await dialogs->load<void>(
      {.future = [client, path = *path, passphrase = *passphrase, rounds]() -> async::Future<void> {
        // The exception is kept so that background sync is turned on again before it goes on to
        // the dialog's loader.
        std::exception_ptr failure;
        try {
          auto dump = co_await client->exportDump();
          co_await writeAccountExport(path, std::move(dump), passphrase, rounds);
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) {
          // Nothing was cleared: the account goes on.
          client->setBackgroundSync(true);
          std::rethrow_exception(failure);
        }
        // Reached only after the export has been written, and outside the try block: a failure
        // here does not turn background sync on again.
        co_await client->clearAfterExportDump();
      }});
  // True only if both the export and the clearing went through.
  co_return written.isValue();
}

}  // namespace tandrel::app
