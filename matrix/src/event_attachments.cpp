// The media of file, image, video, audio and sticker events: reading their
// content fields and getting their bytes from the echo cache, the store's
// file cache or the homeserver.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/encryption/utils/encrypted_file.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/matrix_file.hpp"
#include "matrix/src/utils/multipart_request_progress.hpp"
#include "matrix/src/utils/native_implementations.hpp"
#include "matrix/src/utils/uri_extension.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

// Gives back an empty object for anything that is not an object, so lookups can be chained without
// checks: objectAt(objectAt(file, "x"), "y") on an event with no "x" ends in an empty object
// instead of an exception.
nlohmann::json objectAt(const nlohmann::json& json, const char* key) {
  if (!json.is_object()) return nlohmann::json::object();
  const auto found = json.find(key);
  return found != json.end() && found->is_object() ? *found : nlohmann::json::object();
}

bool hasObject(const nlohmann::json& json, const char* key) {
  if (!json.is_object()) return false;
  const auto found = json.find(key);
  return found != json.end() && found->is_object();
}

// A value of the wrong type counts as missing, because event content comes from other clients and
// may hold anything.
std::optional<std::string> textAt(const nlohmann::json& json, const char* key) {
  if (!json.is_object()) return std::nullopt;
  const auto found = json.find(key);
  if (found == json.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Takes JSON integers only: 12 is read, while 12.0 and "12" count as missing.
std::optional<std::int64_t> integerAt(const nlohmann::json& json, const char* key) {
  if (!json.is_object()) return std::nullopt;
  const auto found = json.find(key);
  if (found == json.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

// Only A to Z change, whatever the locale is; other bytes, such as those of UTF-8 letters, stay as
// they are.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(g_ascii_tolower(static_cast<char>(c))); });
  return text;
}

// The first file extension the image formats know for a MIME type.
std::optional<std::string> extensionOfMimeType(const std::string& mimeType) {
  // The formats themselves belong to gdk-pixbuf, so only the list is freed, while each string
  // array is a copy to be freed here. A format that matches but names no extension does not end
  // the search. The comparison is exact, so the type must already be in lower case.
  std::optional<std::string> extension;
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* item = formats; item && !extension; item = item->next) {
    auto* format = static_cast<GdkPixbufFormat*>(item->data);
    gchar** types = gdk_pixbuf_format_get_mime_types(format);
    bool matches = false;
    for (gchar** type = types; type && *type; ++type) matches = matches || mimeType == *type;
    g_strfreev(types);
    if (!matches) continue;
    gchar** extensions = gdk_pixbuf_format_get_extensions(format);
    if (extensions && extensions[0]) extension = extensions[0];
    g_strfreev(extensions);
  }
  g_slist_free(formats);
  return extension;
}

// Reads the text `key` of an encrypted-file object; a missing one fails.
std::string requireText(const nlohmann::json& json, const char* key) {
  auto text = textAt(json, key);
  if (!text) throw TypeError(std::string("Encrypted file: \"") + key + "\" must be a string");
  return std::move(*text);
}

// Streams a good answer into memory and reports progress on the way. From status 400 up the body
// is read whole instead, without progress, so that the error can be built from it. That path has
// no co_return and so relies on Api::unexpectedResponse throwing.
Future<Bytes> downloadAttachmentBytes(std::shared_ptr<HttpClient> http, Uri url,
                                      std::optional<std::string> accessToken,
                                      std::function<void(std::int64_t)> onProgress) {
  HttpRequest request{"GET", url.toString(), {}, {}};
  if (accessToken) request.headers.set("authorization", "Bearer " + *accessToken);
  auto response = co_await http->send(std::move(request));
  if (response.statusCode < 400) {
    co_return co_await toBytesWithProgress(std::move(response.body), std::move(onProgress));
  }
  HttpResponse answer{response.statusCode, response.reasonPhrase, response.headers, {}};
  answer.body = co_await readAll(std::move(response.body));
  Api::unexpectedResponse(answer, answer.body);
}

// Rebuilds the file of an unsent event from the echo cache. The result is null when the event has
// no transaction ID or when the wanted thumbnail is not cached; missing bytes of the file itself
// are an error, even if only the thumbnail was asked for. The event is taken by value so that it
// lives in the coroutine frame across suspensions.
Future<std::shared_ptr<MatrixFile>> getCachedFile(Event event, bool getThumbnail) {
  const auto transactionId = event.transactionId();
  if (!transactionId) co_return nullptr;
  // Stricter than the download path, which falls back to the body when there is no "filename".
  const auto name = textAt(event.content, "filename");
  if (!name) throw TypeError("The cached file's \"filename\" must be a string");
  auto room = event.room();
  if (!room) throw tandrel::async::StateError("The room of event " + event.eventId + " is gone");
  auto database = room->client().database();

  // Only reads: the echo stays as it is, so the user can still cancel or
  // keep it.
  auto bytes = co_await database->getFile(Event::fileCacheUri(*transactionId));
  // sendFileAgain takes an Exception from here to mean that the bytes are gone, and then cancels
  // the echo. Changing the type of this exception changes that behaviour.
  if (!bytes) throw Exception("Can not try to send again. File is no longer cached.");

  const auto info = event.infoMap();
  const auto duration = [&]() -> std::optional<std::chrono::milliseconds> {
    if (auto value = integerAt(info, "duration")) return std::chrono::milliseconds(*value);
    return std::nullopt;
  };
  const auto messageType = event.messageType();
  std::shared_ptr<MatrixFile> file;
  // The class follows the message type, since only the typed files carry sizes and durations.
  // Whatever is left, such as "m.file" or "m.sticker", becomes a plain MatrixFile.
  if (messageType == "m.video") {
    file = std::make_shared<MatrixVideoFile>(std::move(*bytes), *name, event.attachmentMimetype(),
                                             integerAt(info, "w"), integerAt(info, "h"), duration());
  } else if (messageType == "m.audio") {
    file = std::make_shared<MatrixAudioFile>(std::move(*bytes), *name, event.attachmentMimetype(),
                                             duration());
  } else if (messageType == "m.image") {
    file = std::make_shared<MatrixImageFile>(std::move(*bytes), *name, event.attachmentMimetype(),
                                             integerAt(info, "w"), integerAt(info, "h"),
                                             textAt(info, "xyz.amorgan.blurhash"));
  } else {
    file = std::make_shared<MatrixFile>(std::move(*bytes), *name, event.attachmentMimetype());
  }
  if (!getThumbnail) co_return file;

  auto thumbnailBytes = co_await database->getFile(Event::thumbnailCacheUri(*transactionId));
  // Null and not an exception: downloadAndDecrypt goes on to the event's URL, and sendFileAgain
  // sends without this thumbnail.
  if (!thumbnailBytes) co_return nullptr;
  const auto thumbnailInfo = event.thumbnailInfoMap();
  co_return std::make_shared<MatrixImageFile>(
      std::move(*thumbnailBytes), event._thumbnailFileName(*name), event.thumbnailMimetype(),
      integerAt(thumbnailInfo, "w"), integerAt(thumbnailInfo, "h"),
      textAt(thumbnailInfo, "xyz.amorgan.blurhash"));
}

// Picks the URL, takes the bytes from the store or the network, decrypts them if needed and wraps
// them with a name and MIME type. What the store keeps is always what the server sent, so an
// encrypted file is decrypted again on each call.
Future<std::shared_ptr<MatrixFile>> downloadAndDecrypt(Event event, AttachmentDownloadOptions options) {
  if (event.type != "m.room.message" && event.type != "m.sticker") {
    throw Exception("This event has the type '" + event.type +
                    "' and so it can't contain an attachment.");
  }
  // An event that is not sent yet is looked up in the echo cache first. Null from there falls
  // through to the URL below, while an exception ends the call.
  if (!isSent(event.status)) {
    if (auto cached = co_await getCachedFile(event, options.getThumbnail)) co_return cached;
  }
  const auto mxc = event.attachmentOrThumbnailMxcUrl(options.getThumbnail);
  if (!mxc) throw Exception("This event hasn't any attachment or thumbnail.");
  // The request for a thumbnail may have been answered with the file itself, so the URL decides
  // what is being fetched. Everything below (encryption, size, name, MIME type) must follow this
  // flag and not options.getThumbnail. If both URLs are equal, the file's own fields are used.
  const bool isThumbnail = *mxc != event.attachmentMxcUrl();
  const bool encrypted = isThumbnail ? event.isThumbnailEncrypted() : event.isAttachmentEncrypted();

  auto room = event.room();
  if (!room) throw tandrel::async::StateError("The room of event " + event.eventId + " is gone");
  // Held for the whole download: the client's store and HTTP client are
  // used after each suspension.
  auto client = room->client().shared_from_this();
  // Checked before the download, so that no bytes are fetched that could not be decrypted.
  if (encrypted && !client->encryptionEnabled()) {
    throw Exception("Encryption is not enabled in your Client.");
  }

  auto database = client->database();
  const auto maxSize = database->maxFileSize();
  // The size the event states, not a measured one. Without an integer "size" the store is neither
  // asked nor filled: with a limit of 1000, a stated 800 is looked up, while 1200 or no size goes
  // straight to the network.
  const auto size = integerAt(isThumbnail ? event.thumbnailInfoMap() : event.infoMap(), "size");
  const bool cacheable = database->supportsFileStoring() && size && *size <= maxSize;

  std::optional<Bytes> bytes;
  if (cacheable) bytes = co_await database->getFile(*mxc);
  // Stays false for bytes that came from the store, so they are not written back.
  bool store = false;
  if (!bytes) {
    const auto url = mxcDownloadUri(mxc->toString(), client->homeserver,
                                    co_await client->authenticatedMediaSupported());
    if (options.downloadCallback) {
      bytes = co_await options.downloadCallback(url);
    } else {
      bytes = co_await downloadAttachmentBytes(client->httpClient, url, client->bearerToken,
                                               std::move(options.onDownloadProgress));
    }
    // The stated size may be wrong, so the real length is measured before storing. An event that
    // claims 800 but delivers 5000 bytes is not stored under a limit of 1000.
    store = cacheable && static_cast<std::int64_t>(bytes->size()) < maxSize;
  }

  if (encrypted) {
    const auto file = isThumbnail ? objectAt(event.infoMap(), "thumbnail_file")
                                  : objectAt(event.content, "file");
    if (file.empty()) throw Exception("No encrypted file info found");
    const auto key = objectAt(file, "key");
    // Without a "key" object the lookup runs on an empty object and ends in the same exception as
    // a key that does not list "decrypt".
    const auto keyOps = key.find("key_ops");
    if (keyOps == key.end() || !keyOps->is_array() ||
        std::find(keyOps->begin(), keyOps->end(), "decrypt") == keyOps->end()) {
      throw Exception("Missing 'decrypt' in 'key_ops'.");
    }
    // The bytes are not moved here, because storeFile below still needs them in their encrypted
    // form.
    EncryptedFile encryptedFile{*bytes, requireText(key, "k"), requireText(file, "iv"),
                                requireText(objectAt(file, "hashes"), "sha256")};
    auto decrypted = co_await client->nativeImplementations->decryptFile(std::move(encryptedFile));
    // Checked before anything is cached: a damaged download must not be
    // served from the cache from then on.
    if (!decrypted) throw Exception("Unable to decrypt file");
    // Must come before the assignment below, which replaces the encrypted bytes with the decrypted
    // ones.
    if (store) co_await database->storeFile(*mxc, std::move(*bytes));
    bytes = std::move(decrypted);
  } else if (store) {
    co_await database->storeFile(*mxc, *bytes);
  }

  auto name = textAt(event.content, "filename").value_or(event.body());
  std::string mimeType;
  if (isThumbnail && event.hasThumbnail()) {
    name = event._thumbnailFileName(name);
    mimeType = event.thumbnailMimetype();
  } else {
    mimeType = event.attachmentMimetype();
  }
  co_return std::make_shared<MatrixFile>(std::move(*bytes), name, std::move(mimeType));
}

}  // namespace

nlohmann::json Event::infoMap() const { return objectAt(content, "info"); }

nlohmann::json Event::thumbnailInfoMap() const { return objectAt(infoMap(), "thumbnail_info"); }

bool Event::isAttachmentEncrypted() const { return hasObject(content, "file"); }

bool Event::isThumbnailEncrypted() const { return hasObject(infoMap(), "thumbnail_file"); }

// Either form counts: a plain "thumbnail_url" or an encrypted "thumbnail_file". The URL itself is
// not checked here.
bool Event::hasThumbnail() const {
  const auto info = infoMap();
  return textAt(info, "thumbnail_url").has_value() || hasObject(info, "thumbnail_file");
}

// An encrypted file keeps its URL inside "file", and then a "url" next to it is ignored. A URL
// that is missing or does not parse gives nullopt, which downloadAndDecrypt turns into its "hasn't
// any attachment" exception.
std::optional<Uri> Event::attachmentMxcUrl() const {
  const auto url = isAttachmentEncrypted() ? textAt(objectAt(content, "file"), "url")
                                           : textAt(content, "url");
  if (!url) return std::nullopt;
  return Uri::tryParse(*url);
}

// Has no way to say that there is no thumbnail, and a URL that does not parse becomes a default
// Uri. Ask hasThumbnail first, as attachmentOrThumbnailMxcUrl does.
Uri Event::thumbnailMxcUrl() const {
  const auto info = infoMap();
  const auto url = isThumbnailEncrypted() ? textAt(objectAt(info, "thumbnail_file"), "url")
                                          : textAt(info, "thumbnail_url");
  return Uri::tryParse(url.value_or("")).value_or(Uri());
}

// The "info" entry wins over the one in the encrypted "file" object. The result is in lower case,
// so "IMAGE/PNG" becomes "image/png", and it is empty when neither place has a text.
std::string Event::attachmentMimetype() const {
  auto type = textAt(infoMap(), "mimetype");
  if (!type) type = textAt(objectAt(content, "file"), "mimetype");
  return lower(type.value_or(""));
}

// The lower case matters to extensionOfMimeType, which compares types exactly.
std::string Event::thumbnailMimetype() const {
  auto type = textAt(thumbnailInfoMap(), "mimetype");
  if (!type) type = textAt(objectAt(infoMap(), "thumbnail_file"), "mimetype");
  return lower(type.value_or(""));
}

// Asking for a thumbnail is a wish, not a demand: the file's URL is the fallback. For an image of
// 50000 bytes, a thumbnail of 50000 or 60000 gives the file, and one of 8000 gives the thumbnail.
// Stickers skip this size test, because messageType gives "m.sticker" for them.
std::optional<Uri> Event::attachmentOrThumbnailMxcUrl(bool getThumbnail) const {
  if (getThumbnail && messageType() == "m.image") {
    // A thumbnail no smaller than the file saves nothing.
    const auto fileSize = integerAt(infoMap(), "size");
    const auto thumbnailSize = integerAt(thumbnailInfoMap(), "size");
    if (fileSize && thumbnailSize && *thumbnailSize >= *fileSize) getThumbnail = false;
  }
  if (getThumbnail && !hasThumbnail()) getThumbnail = false;
  if (getThumbnail) return thumbnailMxcUrl();
  return attachmentMxcUrl();
}

// With a PNG thumbnail "photo.jpg" becomes "photo.jpg.thumbnail.png". When no image format knows
// the type, the name ends at ".thumbnail".
std::string Event::_thumbnailFileName(const std::string& name) const {
  auto result = name + ".thumbnail";
  if (const auto extension = extensionOfMimeType(thumbnailMimetype())) result += "." + *extension;
  return result;
}

// File and thumbnail of one send share the transaction ID and differ in the host alone, so both
// can be in the store at once. Whoever writes the echo's bytes must use these same two URIs, or
// getCachedFile will not find them.
Uri Event::fileCacheUri(const std::string& transactionId) {
  return Uri::build({.scheme = "cache", .host = "file", .path = "/" + transactionId});
}

Uri Event::thumbnailCacheUri(const std::string& transactionId) {
  return Uri::build({.scheme = "cache", .host = "thumbnail", .path = "/" + transactionId});
}

std::optional<FileSendingStatus> Event::fileSendingStatus() const {
  if (!unsignedData) return std::nullopt;
  const auto status = textAt(*unsignedData, kFileSendingStatusKey);
  if (!status) return std::nullopt;
  return fromWire<FileSendingStatus>(*status);
}

Future<std::shared_ptr<MatrixFile>> Event::_getCachedFile(bool getThumbnail) const {
  return getCachedFile(*this, getThumbnail);
}

// Passes a copy of the event, so the caller may drop this one before the download has ended.
Future<std::shared_ptr<MatrixFile>> Event::downloadAndDecryptAttachment(AttachmentDownloadOptions options) const {
  return downloadAndDecrypt(*this, std::move(options));
}

}  // namespace matrix
