/*
 * Tests the records that describe secret storage keys, their passphrase parameters and the default
 * key. Each test hands a table to one shared runner together with a function that reads and
 * rewrites the content as its own record type. The three records treat missing values differently:
 * a key description omits them silently, passphrase parameters write null and warn, and the
 * default key omits its value but still warns.
 */
#include "matrix/api/model/events/secret_storage_key_content.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "matrix/api/model/events/secret_storage_default_key_content.hpp"
#include "tests/support/log_capture.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::LogCapture;

struct Case {
  std::string name;
  json content;
  json written;
  std::size_t warnings;
};

// The record type is hidden behind a plain function pointer, so one loop serves all three. Lambdas
// passed here must capture nothing, or they would not convert to it.
void expectCases(const std::vector<Case>& cases, json (*roundTrip)(const json&)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before roundTrip runs and renewed for each case, so the count covers that one round
    // trip alone.
    LogCapture logs;
    EXPECT_EQ(roundTrip(c.content), c.written);
    EXPECT_EQ(logs.titles(Level::warning).size(), c.warnings);
  }
}

TEST(SecretStorageContentTest, KeyDescription) {
  const json full = {{"passphrase",
                      {{"algorithm", "m.pbkdf2"},
                       {"salt", "salty"},
                       {"iterations", 500000},
                       {"bits", 256}}},
                     {"iv", "ivText"},
                     {"mac", "macText"},
                     {"algorithm", "m.secret_storage.v1.aes-hmac-sha2"},
                     {"name", "Recovery key"}};
  // Every field is optional here, so empty content passes without a warning, while each value of
  // the wrong type costs one: four wrong texts give 4. A passphrase that is no object counts once
  // as a whole.
  expectCases(
      {
          {"empty", json::object(), json::object(), 0},
          {"full", full, full, 0},
          {"passphrase that is no object is absent",
           {{"passphrase", "pbkdf2"}, {"iv", "i"}}, {{"iv", "i"}}, 1},
          {"wrongly typed texts are absent",
           {{"iv", 1}, {"mac", false}, {"algorithm", json::array()}, {"name", 2.5}},
           json::object(), 4},
          {"unknown keys are not kept", {{"mac", "m"}, {"extra", 1}}, {{"mac", "m"}}, 0},
      },
      [](const json& content) { return record::write<json>(record::read<SecretStorageKeyContent>(content)); });

  const auto parsed = record::read<SecretStorageKeyContent>(full);
  // Guards the dereferences below, which would be undefined on an empty optional.
  ASSERT_TRUE(parsed.passphrase);
  EXPECT_EQ(parsed.passphrase->iterations, 500000);
  EXPECT_EQ(parsed.passphrase->bits, 256);
  EXPECT_EQ(parsed.name, "Recovery key");
}

TEST(SecretStorageContentTest, PassphraseInfo) {
  // In the wrong types case salt and iterations are required and come back as null, while bits is
  // optional and disappears; each of the three logs a warning. A null in bits is merely absent and
  // logs nothing, so the last case counts only algorithm.
  expectCases(
      {
          // The three required values are written even when missing, as null.
          {"empty", json::object(),
           {{"algorithm", nullptr}, {"salt", nullptr}, {"iterations", nullptr}}, 3},
          {"without bits",
           {{"algorithm", "m.pbkdf2"}, {"salt", "s"}, {"iterations", 10}},
           {{"algorithm", "m.pbkdf2"}, {"salt", "s"}, {"iterations", 10}}, 0},
          {"wrong types",
           {{"algorithm", "m.pbkdf2"}, {"salt", 7}, {"iterations", "10"}, {"bits", "256"}},
           {{"algorithm", "m.pbkdf2"}, {"salt", nullptr}, {"iterations", nullptr}}, 3},
          // A missing required value is logged even when it is null.
          {"null required value",
           {{"algorithm", nullptr}, {"salt", "s"}, {"iterations", 1}, {"bits", nullptr}},
           {{"algorithm", nullptr}, {"salt", "s"}, {"iterations", 1}}, 1},
      },
      [](const json& content) { return record::write<json>(record::read<PassphraseInfo>(content)); });
}

TEST(SecretStorageContentTest, DefaultKey) {
  // A missing key and a key of the wrong type end the same way: no key in the output, not even
  // null, and one warning.
  expectCases(
      {
          {"empty", json::object(), json::object(), 1},
          {"key", {{"key", "keyId"}}, {{"key", "keyId"}}, 0},
          {"wrong type", {{"key", 12}}, json::object(), 1},
      },
      [](const json& content) {
        return record::write<json>(record::read<SecretStorageDefaultKeyContent>(content));
      });
}

}  // namespace
}  // namespace matrix
