/*
 * Serves media from the client's database when it can and otherwise fetches it from the homeserver
 * and stores the answer. One cache address is computed up front and used for both lookup and
 * storing, while the address actually fetched depends on whether the server supports authenticated
 * media.
 */
#include "app/utils/matrix_sdk_extensions/client_download_content_extension.hpp"

#include <utility>

#include "matrix/api/generated/api.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/utils/http_client.hpp"
#include "matrix/src/utils/uri_extension.hpp"

namespace tandrel::app {

matrix::Uri mxcCacheAddress(const matrix::Client& client, const matrix::Uri& mxc, bool isThumbnail, bool animated,
                            std::optional<double> width, std::optional<double> height) {
  if (!isThumbnail) return mxc;
  return matrix::mxcLegacyThumbnailUri(mxc.toString(), client.homeserver, width, height, animated);
}

async::Future<matrix::Bytes> downloadMxcCached(std::shared_ptr<matrix::Client> client, matrix::Uri mxc,
                                               bool isThumbnail, bool animated, std::optional<double> width,
                                               std::optional<double> height) {
  const auto cacheAddress = mxcCacheAddress(*client, mxc, isThumbnail, animated, width, height);
  auto database = client->database();
  // The lookup comes before the question about authenticated media, so a cached file does not wait
  // for that answer.
  if (database) {
    if (auto cached = co_await database->getFile(cacheAddress)) co_return std::move(*cached);
  }
  const bool authenticated = co_await client->authenticatedMediaSupported();
  const auto address =
      isThumbnail ? matrix::mxcThumbnailUri(mxc.toString(), client->homeserver, authenticated, width, height, animated)
                  : matrix::mxcDownloadUri(mxc.toString(), client->homeserver, authenticated);
  matrix::HttpHeaders headers;
  if (client->bearerToken) headers.set("authorization", "Bearer " + *client->bearerToken);
  auto answer = co_await client->httpClient->get(address.toString(), std::move(headers));
  // Checked before storing, so an error body never enters the cache.
  if (answer.statusCode != 200) matrix::Api::unexpectedResponse(answer, answer.body);
  // A body above the size limit is still returned, just not kept, so the next call fetches it
  // again.
  if (database && database->supportsFileStoring() &&
      static_cast<std::int64_t>(answer.body.size()) <= database->maxFileSize()) {
    co_await database->storeFile(cacheAddress, answer.body);
  }
  co_return std::move(answer.body);
}

}  // namespace tandrel::app
