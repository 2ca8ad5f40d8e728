/*
 * Checks which JSON answers of an OIDC login can be read into records and which are refused. Each
 * test passes a JSON object straight to record::read, then looks at the record, the exception type
 * or the exact message. The accepted and the refused inputs differ in one property at a time, so a
 * failure points at a single rule.
 */
#include "matrix/msc_extensions/oidc_login/oidc_client_information.hpp"

#include <gtest/gtest.h>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/msc_extensions/oidc_login/oidc_auth_response.hpp"

namespace matrix {
namespace {

TEST(OidcClientInformationTest, UrisMustBeHttpsOnTheClientsHost) {
  constexpr const char* kHttps = "All the URIs MUST use the https scheme!";
  constexpr const char* kBase = "All the URIs MUST use the `clientUri` as a common base!";
  struct Case {
    nlohmann::json json;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {{{"client_uri", "https://app.example"}}, nullptr},
      {{{"client_uri", "https://app.example"}, {"logo_uri", "https://cdn.app.example/l.png"}},
       nullptr},
      {{{"client_uri", "http://app.example"}}, kHttps},
      {{{"client_uri", "https://app.example"}, {"tos_uri", "http://app.example/tos"}}, kHttps},
      {{{"client_uri", "https://app.example"}, {"policy_uri", "https://other.example/p"}}, kBase},
      // A host that merely ends in the same letters is another site.
      {{{"client_uri", "https://app.example"}, {"logo_uri", "https://evilapp.example/l"}}, kBase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.dump());
    // A subdomain passes: cdn.app.example lies under app.example. The scheme rule covers
    // client_uri itself as well as the other links.
    if (c.error == nullptr) {
      EXPECT_NO_THROW(record::read<OidcClientInformation>(c.json));
      continue;
    }
    // The message is what tells the two rules apart, so the exception is caught and compared
    // instead of only being expected.
    try {
      record::read<OidcClientInformation>(c.json);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
  }
}

// An absent client_id_issued_at is accepted, but one of the wrong type fails the read.
TEST(OidcClientInformationTest, ARegistrationAnswerNeedsItsClientUri) {
  EXPECT_THROW(record::read<OidcClientData>(nlohmann::json{{"client_id", "c"}}), TypeError);
  EXPECT_THROW(
      record::read<OidcClientData>(nlohmann::json{
          {"client_id", "c"}, {"client_uri", "https://a.example"}, {"client_id_issued_at", "now"}}),
      TypeError);
  EXPECT_EQ(record::read<OidcClientData>(
                nlohmann::json{{"client_id", "c"}, {"client_uri", "https://a.example"}})
                .clientId,
            "c");
}

TEST(OidcAuthResponseTest, AnExpiryThatIsNoIntegerMeansNoExpiry) {
  // A null argument stands for a missing expires_in key.
  const auto read = [](nlohmann::json expiresIn) {
    nlohmann::json json = {{"access_token", "a"}, {"token_type", "Bearer"}};
    if (!expiresIn.is_null()) json["expires_in"] = expiresIn;
    return record::read<OidcAuthResponse>(json).lifetime();
  };
  EXPECT_EQ(read(300), std::chrono::seconds(300));
  // The text "300" is not converted; it gives no lifetime, whereas a wrongly typed scope below
  // throws.
  EXPECT_FALSE(read("300"));
  EXPECT_FALSE(read(nullptr));
  EXPECT_THROW(record::read<OidcAuthResponse>(nlohmann::json{{"access_token", "a"}}), TypeError)
      << "token_type is required";
  EXPECT_THROW(record::read<OidcAuthResponse>(
                   nlohmann::json{{"access_token", "a"}, {"token_type", "Bearer"}, {"scope", 1}}),
               TypeError);
}

}  // namespace
}  // namespace matrix
