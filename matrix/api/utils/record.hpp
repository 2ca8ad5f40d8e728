#pragma once

// One field table per record drives its reading, its writing and the list of
// its known keys, so each JSON key is spelled once:
//
//   struct Contact {
//     std::optional<std::string> matrixId;
//     Role role{};
//     static constexpr auto fields = record::fields(
//         "Contact",
//         record::optional("matrix_id", &Contact::matrixId),
//         record::required("role", &Contact::role));
//   };
//   auto contact = record::read<Contact>(json);   // json or ordered_json
//   nlohmann::ordered_json out = record::write(contact);
//
// How a key is read:
//   required   missing or null fails ("Contact: "role" is missing"); always written
//   optional   std::optional member; missing or null is nothing; written when set
//   defaulted  missing or null keeps the member's default; always written
//   lenient    a value of another kind is logged and read as missing (an
//              std::optional stays empty, any other member keeps its default)
//   nullable   std::optional member; a present null is a value and written back
//   expected   as lenient, and a missing or null value is logged too
//   orNull(f)  as f, and an empty std::optional is written as null
//   rest       every key the table does not name, kept as it came and written
//              first (the member must be a JSON type)
//   source     as rest, but the whole object, with the table's keys written over it
//   custom     a codec that reads and writes the key from and into the whole record
// A derived record's table is record::extend(Base::fields, "Name", ...).
// A value of the wrong kind fails as "Contact: "role" must be a string", an
// unknown enum text as "Contact: unknown role "x"". Keys are written in table
// order.
//
// Member types: std::string, std::int64_t, double, bool, a JSON type (any
// value), Uri (a text), an enum with wire()/fromWire<E>() (its wire text), a
// record with a table, a record without one that has its own fromJson and
// toJson, and std::vector / std::map<std::string, ...> of these.
// A record derived from another names the base's table first:
//   record::extend(Base::fields, "Derived", record::optional(...), ...).
// Another type, or another rule for one key, is a codec beside the record: a
// struct with `template <class J> static T read(const BasicRecordReader<J>&,
// std::string_view key, const J& value)` and `template <class J> static J
// write(const T&)`, named in the form: record::optional<MyCodec>("k", &R::m).
// What no table can say (a check across fields) goes in a member function
// `void checkRead() const` (throwing), called after every read, and
// `void checkWrite() const` (logging), called before every write.
//
// A derived record's table may name the members of its bases. A record whose
// default constructor is not public befriends record::Access. Reading from an
// rvalue lets the codecs that have a `take` (JSON values, texts, nested
// records) move their value out of the source instead of copying it; a
// table made with record::extend<Base> reads its own keys, then Base's.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/api/utils/wire_enum.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix::record {

enum class Rule { required, optional, defaulted, lenient, nullable, expected };

// Makes the records that befriend it.
struct Access {
  template <class R>
  static R make() {
    return R();
  }
};

template <class T>
struct Value;

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct Unwrapped {
  using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};

template <class R>
concept HasTable = requires { R::fields; };

template <class T>
concept WireEnum = std::is_enum_v<T> && requires(T value, std::string_view text) {
  { wire(value) } -> std::convertible_to<std::string_view>;
  { fromWire<T>(text) } -> std::same_as<std::optional<T>>;
};

template <class R>
concept ChecksRead = requires(const R& record) { record.checkRead(); };
template <class R>
concept ChecksWrite = requires(const R& record) { record.checkWrite(); };

template <class Codec, class J>
concept Takes = requires(const BasicRecordReader<J>& in, std::string_view key, J& value) {
  Codec::take(in, key, value);
};

// Codec = void means the member type's own Value<...>.
template <class Codec, class M>
using CodecFor = std::conditional_t<std::is_void_v<Codec>, Value<typename Unwrapped<M>::type>, Codec>;

void logLenientDrop(std::string_view record, std::string_view key, std::string_view what);
void logExpectedMissing(std::string_view record, std::string_view key);

}  // namespace detail

template <class R, class M, Rule rule, class Codec>
struct Field {
  std::string_view key;
  M R::*member;
};

// The keys the table does not name; with `whole`, every key as it came.
template <class R, class M, bool whole = false>
struct Rest {
  static constexpr bool keepsAll = whole;
  M R::*member;
};

// A key whose value depends on other members (a list merged with the one
// read): Codec has `template <class J, class R> static void read(const
// BasicRecordReader<J>&, std::string_view key, R&)`, called whether the key is
// there or not, and `template <class J, class R> static void write(J&,
// std::string_view key, const R&)`. The kept keys are read before it.
template <class R, class Codec>
struct Custom {
  std::string_view key;
};

template <class... F>
struct Table {
  std::string_view name;
  std::tuple<F...> entries;
};

template <class... F>
constexpr Table<F...> fields(std::string_view name, F... entries) {
  return {name, {entries...}};
}

// The table of a record derived from another, given the base's table: the
// base's entries first.
template <class... B, class... F>
constexpr Table<B..., F...> extend(const Table<B...>& base, std::string_view name, F... entries) {
  return {name, std::tuple_cat(base.entries, std::tuple<F...>{entries...})};
}

// The table of a record derived from Base: its own entries, then Base's, so
// its own keys are read (and written) first.
template <class Base, class... F>
constexpr auto extend(std::string_view name, F... entries) {
  return std::apply(
      [&](auto... inherited) {
        return Table<F..., decltype(inherited)...>{name, {entries..., inherited...}};
      },
      Base::fields.entries);
}

template <class Codec = void, class R, class M>
constexpr auto required(std::string_view key, M R::*member) {
  static_assert(!detail::IsOptional<M>::value, "a required key needs a plain member");
  return Field<R, M, Rule::required, detail::CodecFor<Codec, M>>{key, member};
}
template <class Codec = void, class R, class M>
constexpr auto optional(std::string_view key, M R::*member) {
  static_assert(detail::IsOptional<M>::value, "an optional key needs an std::optional member");
  return Field<R, M, Rule::optional, detail::CodecFor<Codec, M>>{key, member};
}
template <class Codec = void, class R, class M>
constexpr auto defaulted(std::string_view key, M R::*member) {
  static_assert(!detail::IsOptional<M>::value, "a defaulted key needs a plain member");
  return Field<R, M, Rule::defaulted, detail::CodecFor<Codec, M>>{key, member};
}
template <class Codec = void, class R, class M>
constexpr auto lenient(std::string_view key, M R::*member) {
  return Field<R, M, Rule::lenient, detail::CodecFor<Codec, M>>{key, member};
}
template <class Codec = void, class R, class M>
constexpr auto nullable(std::string_view key, M R::*member) {
  static_assert(detail::IsOptional<M>::value, "a nullable key needs an std::optional member");
  return Field<R, M, Rule::nullable, detail::CodecFor<Codec, M>>{key, member};
}
template <class Codec, class R>
constexpr auto custom(std::string_view key) {
  return Custom<R, Codec>{key};
}
// As lenient, and a missing or null value is logged too: the key should be
// there, but its absence does not fail the read.
template <class Codec = void, class R, class M>
constexpr auto expected(std::string_view key, M R::*member) {
  return Field<R, M, Rule::expected, detail::CodecFor<Codec, M>>{key, member};
}

// An empty std::optional of `field` written as null instead of left out.
template <class F>
struct OrNull : F {};
template <class F>
constexpr OrNull<F> orNull(F field) {
  return {field};
}

template <class R, class M>
constexpr auto rest(M R::*member) {
  static_assert(BasicJson<M>, "kept keys live in a JSON member");
  return Rest<R, M>{member};
}
// The whole object as read, known keys too (what a signature covers); written
// first, the table's keys over it.
template <class R, class M>
constexpr auto source(M R::*member) {
  static_assert(BasicJson<M>, "the source lives in a JSON member");
  return Rest<R, M, true>{member};
}

template <class R, BasicJson J>
R read(const J& json);
// The unnamed parameter keeps read<R, nlohmann::json> naming the one above.
template <class R, bool = true, BasicJson J>
R read(J&& json);
template <BasicJson J = nlohmann::ordered_json, class R>
J write(const R& record);

// --- Codecs of the member types ------------------------------------------------

// std::string, std::int64_t, double, bool: checked, never converted.
template <class T>
  requires(!BasicJson<T>) && requires { JsonKind<T, nlohmann::json>::name; }
struct Value<T> {
  template <class J>
  static T read(const BasicRecordReader<J>& in, std::string_view key, const J& value) {
    return in.template as<T>(key, value);
  }
  template <class J>
  static T take(const BasicRecordReader<J>& in, std::string_view key, J& value) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!value.is_string()) in.template as<T>(key, value);  // throws
      return std::move(value.template get_ref<std::string&>());
    } else {
      return read(in, key, value);
    }
  }
  template <class J>
  static J write(const T& value) {
    return J(value);
  }
};

// Any JSON value, held as nlohmann::json or ordered_json.
template <class T>
  requires BasicJson<T>
struct Value<T> {
  template <class J>
  static T read(const BasicRecordReader<J>&, std::string_view, const J& value) {
    return T(value);
  }
  template <class J>
  static T take(const BasicRecordReader<J>&, std::string_view, J& value) {
    if constexpr (std::is_same_v<T, J>) {
      return std::move(value);
    } else {
      return T(value);
    }
  }
  template <class J>
  static J write(const T& value) {
    return J(value);
  }
};

// An enum as its wire text.
template <detail::WireEnum E>
struct Value<E> {
  template <class J>
  static E read(const BasicRecordReader<J>& in, std::string_view key, const J& value) {
    const auto text = in.template as<std::string>(key, value);
    const auto member = fromWire<E>(text);
    if (!member) in.fail("unknown " + std::string(key) + " \"" + text + "\"");
    return *member;
  }
  template <class J>
  static J write(E value) {
    return J(std::string(wire(value)));
  }
};

template <>
struct Value<Uri> {
  template <class J>
  static Uri read(const BasicRecordReader<J>& in, std::string_view key, const J& value) {
    return Uri::parse(in.template as<std::string>(key, value));
  }
  template <class J>
  static J write(const Uri& value) {
    return J(value.toString());
  }
};

// A nested record; errors name the nested record.
template <detail::HasTable R>
struct Value<R> {
  template <class J>
  static R read(const BasicRecordReader<J>& in, std::string_view key, const J& value) {
    return record::read<R>(in.object(key, value));
  }
  template <class J>
  static R take(const BasicRecordReader<J>& in, std::string_view key, J& value) {
    in.object(key, value);
    return record::read<R>(std::move(value));
  }
  template <class J>
  static J write(const R& value) {
    return record::write<J>(value);
  }
};

template <class T>
struct Value<std::vector<T>> {
  template <class J>
  static std::vector<T> read(const BasicRecordReader<J>& in, std::string_view key,
                             const J& value) {
    return in.listOf(key, value, [&](const J& entry) { return Value<T>::read(in, key, entry); });
  }
  template <class J>
  static J write(const std::vector<T>& values) {
    J list = J::array();
    for (const auto& value : values) list.push_back(Value<T>::template write<J>(value));
    return list;
  }
};

template <class T>
struct Value<std::map<std::string, T>> {
  template <class J>
  static std::map<std::string, T> read(const BasicRecordReader<J>& in, std::string_view key,
                                       const J& value) {
    return in.mapOf(key, value, [&](const J& entry) { return Value<T>::read(in, key, entry); });
  }
  template <class J>
  static J write(const std::map<std::string, T>& values) {
    J object = J::object();
    for (const auto& [name, value] : values) object[name] = Value<T>::template write<J>(value);
    return object;
  }
};

// A record without a table yet: read by its own fromJson (from sorted JSON),
// written by its own toJson. Errors are its own, after the object check.
template <class T>
  requires(!detail::HasTable<T>) && requires(const nlohmann::json& json, const T& value) {
    { T::fromJson(json) } -> std::same_as<T>;
    value.toJson();
  }
struct Value<T> {
  template <class J>
  static T read(const BasicRecordReader<J>& in, std::string_view key, const J& value) {
    const J& object = in.object(key, value);
    if constexpr (std::is_same_v<J, nlohmann::json>) {
      return T::fromJson(object);
    } else {
      return T::fromJson(nlohmann::json(object));
    }
  }
  template <class J>
  static J write(const T& value) {
    return J(value.toJson());
  }
};

// --- Codecs to name in a form --------------------------------------------------

// A value that must be a JSON object, held as T.
template <BasicJson T = nlohmann::json>
struct ObjectValue {
  template <class J>
  static T read(const BasicRecordReader<J>& in, std::string_view key, const J& value) {
    return T(in.object(key, value));
  }
  template <class J>
  static J write(const T& value) {
    return J(value);
  }
};

// An object whose values go through the codec C.
template <class C>
struct MapOf {
  template <class J>
  static auto read(const BasicRecordReader<J>& in, std::string_view key, const J& value) {
    return in.mapOf(key, value, [&](const J& entry) { return C::read(in, key, entry); });
  }
  template <class J, class T>
  static J write(const std::map<std::string, T>& values) {
    J object = J::object();
    for (const auto& [name, value] : values) object[name] = C::template write<J>(value);
    return object;
  }
};

// --- Reading and writing ------------------------------------------------------

namespace detail {

// The source is moved from only when `moving` (read was given an rvalue).
template <bool moving, class Codec, class J>
auto readValue(const BasicRecordReader<J>& in, std::string_view key, const J& value) {
  if constexpr (moving && Takes<Codec, J>) {
    return Codec::take(in, key, const_cast<J&>(value));
  } else {
    return Codec::read(in, key, value);
  }
}

template <bool moving, class J, class R, class Owner, class M, Rule rule, class Codec>
void readField(const BasicRecordReader<J>& in, R& record,
               const Field<Owner, M, rule, Codec>& field) {
  M& member = record.*field.member;
  if constexpr (rule == Rule::nullable) {
    auto it = in.json().find(field.key);
    if (it != in.json().end()) member = readValue<moving, Codec>(in, field.key, *it);
    return;
  }
  const J* value = in.find(field.key);
  if constexpr (rule == Rule::required) {
    // Looked up once: present() only to fail.
    member = readValue<moving, Codec>(in, field.key,
                                      value != nullptr ? *value : in.present(field.key));
  } else if constexpr (rule == Rule::lenient || rule == Rule::expected) {
    if (value == nullptr) {
      if constexpr (rule == Rule::expected) logExpectedMissing(in.record(), field.key);
      return;
    }
    try {
      member = readValue<moving, Codec>(in, field.key, *value);
    } catch (const TypeError& error) {
      logLenientDrop(in.record(), field.key, error.what());
    }
  } else {
    if (value != nullptr) member = readValue<moving, Codec>(in, field.key, *value);
  }
}

template <bool moving, class J, class Rec, class R, class M, bool whole>
void readField(const BasicRecordReader<J>&, Rec&, const Rest<R, M, whole>&) {}

template <bool moving, class J, class Rec, class R, class Codec>
void readField(const BasicRecordReader<J>& in, Rec& record, const Custom<R, Codec>& field) {
  Codec::read(in, field.key, record);
}

template <class F>
struct KeyOf {
  static constexpr bool named = true;
};
template <class R, class M, bool whole>
struct KeyOf<Rest<R, M, whole>> {
  static constexpr bool named = false;
};

template <class J, class Rec, class R, class M, bool whole>
void writeField(J& json, const Rec& record, const Rest<R, M, whole>& rest) {
  const M& kept = record.*rest.member;
  if (!kept.is_object()) return;
  for (auto it = kept.begin(); it != kept.end(); ++it) json[it.key()] = J(it.value());
}

template <class J, class Rec, class R, class Codec>
void writeField(J& json, const Rec& record, const Custom<R, Codec>& field) {
  Codec::write(json, field.key, record);
}

template <class J, class R, class Owner, class M, Rule rule, class Codec>
void writeField(J& json, const R& record, const Field<Owner, M, rule, Codec>& field) {
  const M& member = record.*field.member;
  if constexpr (IsOptional<M>::value) {
    if (member) json[std::string(field.key)] = Codec::template write<J>(*member);
  } else {
    json[std::string(field.key)] = Codec::template write<J>(member);
  }
}

template <class J, class R, class F>
void writeField(J& json, const R& record, const OrNull<F>& field) {
  if (record.*field.member) {
    writeField(json, record, static_cast<const F&>(field));
  } else {
    json[std::string(field.key)] = nullptr;
  }
}

template <class J, class R, class... F>
void readRest(const BasicRecordReader<J>& in, R& record, const Table<F...>& table) {
  std::apply(
      [&](const auto&... entries) {
        auto keep = [&](const auto& entry) {
          if constexpr (!KeyOf<std::decay_t<decltype(entry)>>::named) {
            auto& kept = record.*entry.member;
            using Kept = std::decay_t<decltype(kept)>;
            kept = Kept::object();
            for (auto it = in.json().begin(); it != in.json().end(); ++it) {
              bool known = false;
              auto isKey = [&](const auto& other) {
                if constexpr (KeyOf<std::decay_t<decltype(other)>>::named) {
                  known = known || other.key == it.key();
                }
              };
              if constexpr (!std::decay_t<decltype(entry)>::keepsAll) (isKey(entries), ...);
              if (!known) kept[it.key()] = Kept(it.value());
            }
          }
        };
        (keep(entries), ...);
      },
      table.entries);
}

}  // namespace detail

namespace detail {

template <bool moving, class R, class J>
R readTable(const J& json) {
  const BasicRecordReader<J> in(json, R::fields.name);
  R record = Access::make<R>();
  // Kept keys first: a custom codec may read from them, and the fields may
  // move their values out of the source.
  detail::readRest(in, record, R::fields);
  std::apply(
      [&](const auto&... entries) { (detail::readField<moving>(in, record, entries), ...); },
      R::fields.entries);
  if constexpr (detail::ChecksRead<R>) record.checkRead();
  return record;
}

}  // namespace detail

// TypeError naming the record and the key when the JSON does not fit the table.
template <class R, BasicJson J>
R read(const J& json) {
  return detail::readTable<false, R>(json);
}
// As above; JSON values the record keeps are moved out of json.
template <class R, bool, BasicJson J>
R read(J&& json) {
  return detail::readTable<true, R>(json);
}

// Kept keys first, then the table's keys in table order.
template <BasicJson J, class R>
J write(const R& record) {
  if constexpr (detail::ChecksWrite<R>) record.checkWrite();
  J json = J::object();
  std::apply(
      [&](const auto&... entries) {
        auto restFirst = [&](const auto& entry) {
          if constexpr (!detail::KeyOf<std::decay_t<decltype(entry)>>::named) {
            detail::writeField(json, record, entry);
          }
        };
        auto named = [&](const auto& entry) {
          if constexpr (detail::KeyOf<std::decay_t<decltype(entry)>>::named) {
            detail::writeField(json, record, entry);
          }
        };
        (restFirst(entries), ...);
        (named(entries), ...);
      },
      R::fields.entries);
  return json;
}

// Whether the table keeps the keys it does not name.
template <class R>
constexpr bool keepsOtherKeys() {
  return std::apply(
      [](const auto&... entries) {
        return (!detail::KeyOf<std::decay_t<decltype(entries)>>::named || ...);
      },
      R::fields.entries);
}

// The table's keys, in table order.
template <class R>
std::vector<std::string_view> knownKeys() {
  std::vector<std::string_view> keys;
  std::apply(
      [&](const auto&... entries) {
        auto add = [&](const auto& entry) {
          if constexpr (detail::KeyOf<std::decay_t<decltype(entry)>>::named) {
            keys.push_back(entry.key);
          }
        };
        (add(entries), ...);
      },
      R::fields.entries);
  return keys;
}

}  // namespace matrix::record
