#pragma once

// Mapping the entries of a map with dropping. The result keeps the order of
// the source; when two entries map to one key, the later value wins at the
// position of the first.

#include <optional>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/json_kind.hpp"

namespace matrix {
namespace filter_map_detail {

template <typename Map, typename Fn>
void forEachEntry(const Map& source, Fn&& fn) {
  if constexpr (BasicJson<Map>) {
    if (!source.is_object()) return;
    for (auto it = source.begin(); it != source.end(); ++it) fn(it.key(), it.value());
  } else {
    for (const auto& [key, value] : source) fn(key, value);
  }
}

template <typename Result, typename K, typename V>
void put(Result& result, K&& key, V&& value) {
  if constexpr (BasicJson<Result>) {
    result[std::forward<K>(key)] = std::forward<V>(value);
  } else {
    // Look up first: emplace may consume the value even when the key exists.
    auto it = result.find(key);
    if (it != result.end()) {
      it->second = std::forward<V>(value);
    } else {
      result.emplace(std::forward<K>(key), std::forward<V>(value));
    }
  }
}

template <typename Map, typename F>
using Entry = std::invoke_result_t<F&, const typename Map::key_type&,
                                   const typename Map::mapped_type&>;

template <typename Map, typename F>
struct EntryOf {
  using type = Entry<Map, F>;
};
template <BasicJson Json, typename F>
struct EntryOf<Json, F> {
  using type = std::invoke_result_t<F&, const std::string&, const Json&>;
};

template <typename T>
struct Unwrap {
  using type = T;
};
template <typename T>
struct Unwrap<std::optional<T>> {
  using type = T;
};

template <typename Map, typename F>
using DefaultResult =
    nlohmann::ordered_map<typename Unwrap<typename EntryOf<Map, F>::type>::type::first_type,
                          typename Unwrap<typename EntryOf<Map, F>::type>::type::second_type>;

}  // namespace filter_map_detail

// f(key, value) returns an optional (key, value) pair; entries for which it
// returns nothing are left out. Failures of f pass on.
// Map: any map of pairs, or a JSON object. Result: a map (insertion-ordered
// by default) or a JSON type.
template <typename Result = void, typename Map, typename F>
auto filterMap(const Map& source, F f) {
  using Out = std::conditional_t<std::is_void_v<Result>,
                                 filter_map_detail::DefaultResult<Map, F>, Result>;
  Out result;
  filter_map_detail::forEachEntry(source, [&](const auto& key, const auto& value) {
    auto entry = f(key, value);
    if (entry) filter_map_detail::put(result, std::move(entry->first), std::move(entry->second));
  });
  return result;
}

// f(key, value) returns a (key, value) pair; an entry for which f throws
// anything is left out, silently, so one bad element cannot spoil the rest.
template <typename Result = void, typename Map, typename F>
auto catchMap(const Map& source, F f) {
  using Out = std::conditional_t<std::is_void_v<Result>,
                                 filter_map_detail::DefaultResult<Map, F>, Result>;
  Out result;
  filter_map_detail::forEachEntry(source, [&](const auto& key, const auto& value) {
    try {
      auto entry = f(key, value);
      filter_map_detail::put(result, std::move(entry.first), std::move(entry.second));
    } catch (...) {
      // Dropped on purpose: the caller asked for the good entries only.
    }
  });
  return result;
}

}  // namespace matrix
