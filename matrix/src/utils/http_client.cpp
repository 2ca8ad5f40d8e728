/*
 * Implements the edits and lookups of the header list, plus the shortcuts that turn one call into
 * a fully read answer. Each shortcut builds a request for sendAndRead, which passes it to the
 * virtual send and hands the pending answer to readResponse. That copies the head over and lets
 * readAll drain the body.
 */
#include "matrix/src/utils/http_client.hpp"

#include <glib.h>

#include <algorithm>

namespace matrix {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  // The size check must come first: std::equal takes its length from a alone and would read past a
  // shorter b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return g_ascii_tolower(x) == g_ascii_tolower(y);
         });
}

}  // namespace

void HttpHeaders::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::set(std::string name, std::string value) {
  // Runs while name is still intact, as the next line moves it away. The new field lands at the
  // end, not in the old one's place.
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& entry) { return sameName(entry.first, name); });
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (sameName(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::getAll(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : entries_) {
    if (sameName(key, name)) values.push_back(value);
  }
  return values;
}

async::Future<Bytes> readAll(std::shared_ptr<HttpBodyStream> body) {
  Bytes all;
  // Only an empty optional ends the loop; a chunk of zero bytes adds nothing and reading goes on.
  while (auto chunk = co_await body->read()) {
    all.insert(all.end(), chunk->begin(), chunk->end());
  }
  co_return all;
}

async::Future<HttpResponse> readResponse(async::Future<StreamedResponse> response) {
  StreamedResponse head = co_await response;
  HttpResponse full;
  full.statusCode = head.statusCode;
  full.reasonPhrase = std::move(head.reasonPhrase);
  full.headers = std::move(head.headers);
  // Read whatever the status code, so a 404 keeps its body too.
  full.body = co_await readAll(std::move(head.body));
  co_return full;
}

async::Future<HttpResponse> HttpClient::sendAndRead(HttpRequest request) {
  // Not a coroutine itself, so no suspended frame holds this.
  return readResponse(send(std::move(request)));
}

async::Future<HttpResponse> HttpClient::get(std::string url, HttpHeaders headers) {
  return sendAndRead({"GET", std::move(url), std::move(headers), {}});
}

async::Future<HttpResponse> HttpClient::post(std::string url, HttpHeaders headers, Bytes body) {
  return sendAndRead({"POST", std::move(url), std::move(headers), std::move(body)});
}

async::Future<HttpResponse> HttpClient::put(std::string url, HttpHeaders headers, Bytes body) {
  return sendAndRead({"PUT", std::move(url), std::move(headers), std::move(body)});
}

async::Future<HttpResponse> HttpClient::del(std::string url, HttpHeaders headers) {
  return sendAndRead({"DELETE", std::move(url), std::move(headers), {}});
}

}  // namespace matrix
