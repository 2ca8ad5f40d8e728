// Mention tokens of members, and the member a typed token names.

#include <glib.h>

#include <memory>

#include "matrix/src/room.hpp"
#include "matrix/src/user.hpp"

namespace matrix {

namespace {

bool isWordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A name can be typed after "@" only without the characters that end the
// bracketed form or start a server part.
std::optional<std::string> mentionableName(const User& user) {
  auto name = user.displayName();
  if (!name || name->empty() || name->find_first_of("[]:") != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

std::string nameToken(const std::string& name) {
  for (const char c : name) {
    if (!isWordCharacter(c)) return "@[" + name + "]";
  }
  return "@" + name;
}

// The sum of the id's UTF-16 code units, mod 10000, as typed after "#".
std::string disambiguationSuffix(const std::string& userId) {
  glong units = 0;
  gunichar2* utf16 = g_utf8_to_utf16(userId.data(), static_cast<glong>(userId.size()), nullptr,
                                     &units, nullptr);
  std::uint64_t sum = 0;
  if (utf16) {
    for (glong i = 0; i < units; ++i) sum += utf16[i];
    g_free(utf16);
  } else {
    // Ids come from parsed JSON and are valid UTF-8; bytes stand in otherwise.
    for (const char c : userId) sum += static_cast<unsigned char>(c);
  }
  return std::to_string(sum % 10000);
}

}  // namespace

std::string User::mention() const {
  const auto userId = id();
  const auto name = mentionableName(*this);
  if (!name) return userId;
  const auto token = nameToken(*name);

  std::vector<std::string> namesakeSuffixes;
  if (const auto room = this->room()) {
    for (const auto& other : room->getParticipants()) {
      if (other.id() == userId) continue;
      const auto otherName = other.displayName();
      if (!otherName || otherName->empty() || *otherName != *name) continue;
      namesakeSuffixes.push_back(disambiguationSuffix(other.id()));
    }
  }
  if (namesakeSuffixes.empty()) return token;

  const auto suffix = disambiguationSuffix(userId);
  for (const auto& other : namesakeSuffixes) {
    if (other == suffix) return userId;
  }
  return token + "#" + suffix;
}

std::set<std::string> User::mentionFragments() const {
  const auto name = mentionableName(*this);
  if (!name) return {};
  const auto token = nameToken(*name);
  return {token, token + "#" + disambiguationSuffix(id())};
}

std::optional<std::string> Room::getMention(const std::string& token) const {
  for (const auto& user : getParticipants()) {
    if (user.mentionFragments().contains(token)) return user.id();
  }
  return std::nullopt;
}

}  // namespace matrix
