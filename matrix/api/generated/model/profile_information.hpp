#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

// An "mxc://" address; any other text fails as Exception "Uri not an mxc URI".
struct MxcUriValue {
  template <class J>
  static Uri read(const BasicRecordReader<J>& in, std::string_view key, const J& value) {
    const auto text = in.template as<std::string>(key, value);
    if (!text.starts_with("mxc://")) throw Exception("Uri not an mxc URI");
    return Uri::parse(text);
  }
  template <class J>
  static J write(const Uri& uri) {
    return J(uri.toString());
  }
};

// A user's profile. Keys other than the known ones are kept and written back
// first.
struct ProfileInformation {
  nlohmann::json additionalProperties = nlohmann::json::object();
  std::optional<Uri> avatarUrl;
  std::optional<std::string> displayname;
  std::optional<std::string> mTz;  // the user's time zone

  static constexpr auto fields = record::fields(
      "ProfileInformation", record::rest(&ProfileInformation::additionalProperties),
      record::optional<MxcUriValue>("avatar_url", &ProfileInformation::avatarUrl),
      record::optional("displayname", &ProfileInformation::displayname),
      record::optional("m.tz", &ProfileInformation::mTz));

  // The kept keys take no part.
  bool operator==(const ProfileInformation& other) const {
    return avatarUrl == other.avatarUrl && displayname == other.displayname && mTz == other.mTz;
  }
};

}  // namespace matrix
