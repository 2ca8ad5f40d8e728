/*
 * Verifies how a failed request becomes an exception with an error code, a message and optional
 * details. A MatrixException is built either from an HTTP response, whose body is parsed, or from
 * an already parsed error object, and the accessors derive their values from that object, the
 * status and the headers. Fields of the wrong type count as absent, but an error body that is no
 * object cannot make an exception at all. The file size exception carries its own generated
 * message through the same interface.
 */
#include "matrix/api/model/matrix_exception.hpp"

#include <gtest/gtest.h>

#include "matrix/api/utils/type_error.hpp"
#include "tests/support/log_capture.hpp"

namespace matrix {
namespace {

using nlohmann::json;

// Builds a response in memory, so the exception can be tested without a connection.
HttpResponse answer(int status, std::string body, std::string contentType = "application/json") {
  HttpResponse response;
  response.statusCode = status;
  response.headers.add("Content-Type", std::move(contentType));
  response.body = toBytes(body);
  return response;
}

TEST(MatrixError, MembersAreTheirWireTextsInDeclarationOrder) {
  const auto& all = allMatrixErrors();
  ASSERT_EQ(all.size(), 31u);
  EXPECT_EQ(wire(all[0]), "M_UNKNOWN");
  EXPECT_EQ(wire(all[15]), "M_NOT_JSON");
  EXPECT_EQ(wire(all[16]), "M_UNAUTHORIZED");
  EXPECT_EQ(wire(all[30]), "M_CANNOT_LEAVE_SERVER_NOTICE_ROOM");
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The position in the list must equal the enum's numeric value, so the values run from 0
    // without gaps. The spot checks above pin single positions, and this loop ties every member to
    // its wire text in both directions.
    EXPECT_EQ(static_cast<std::size_t>(all[i]), i);
    EXPECT_EQ(fromWire<MatrixError>(wire(all[i])), all[i]);
  }
  EXPECT_EQ(toString(MatrixError::M_LIMIT_EXCEEDED), "MatrixError.M_LIMIT_EXCEEDED");
  EXPECT_EQ(fromWire<MatrixError>("m_forbidden"), std::nullopt);  // exact text only
}

TEST(MatrixException, InteractiveAuthenticationChallengeWithoutAnAnswer) {
  // Without a response there is no status to look at, so the list of flows alone marks this as a
  // request for further authentication and supplies the code and message. Unusable parts are
  // dropped one by one: the stage 5 leaves its flow, and the text and the flow whose stages are no
  // list vanish, so one flow with one stage remains.
  const MatrixException e(json{
      {"session", "xyz"},
      {"flows", {{{"stages", {"m.login.password", 5}}}, "not an object", {{"stages", "no list"}}}},
      {"params", {{"m.login.terms", {{"policies", json::object()}}}}},
  });
  EXPECT_TRUE(e.requireAdditionalAuthentication());
  EXPECT_EQ(e.errcode(), "M_FORBIDDEN");
  EXPECT_EQ(e.errorMessage(), "Require additional authentication");
  EXPECT_EQ(e.error(), MatrixError::M_FORBIDDEN);
  EXPECT_EQ(e.session(), "xyz");
  ASSERT_TRUE(e.authenticationFlows().has_value());
  EXPECT_EQ(*e.authenticationFlows(), (std::vector<AuthenticationFlow>{{{"m.login.password"}}}));
  EXPECT_EQ(e.authenticationParams(), (json{{"m.login.terms", {{"policies", json::object()}}}}));
  EXPECT_TRUE(e.completedAuthenticationFlows().empty());
  EXPECT_FALSE(e.response().has_value());
  EXPECT_STREQ(e.what(), "M_FORBIDDEN: Require additional authentication");
}

TEST(MatrixException, DerivedValuesFromTheErrorObject) {
  struct Case {
    std::string name;
    std::optional<HttpResponse> response;  // else built from the object alone
    json raw;
    std::string errcode;
    std::string message;
    MatrixError error;
    bool additionalAuthentication;
  };
  // The expected code is the raw text, while the enum falls back to M_UNKNOWN for a code it does
  // not know, so M_SOMETHING_NEW stays readable through errcode. Status 401 with an empty object
  // turns into M_FORBIDDEN with additional authentication; 403 with the same object does not.
  const std::vector<Case> cases = {
      {"rate limit", answer(429, ""), {{"errcode", "M_LIMIT_EXCEEDED"}, {"error", "Too many"}, {"retry_after_ms", 2000}},
       "M_LIMIT_EXCEEDED", "Too many", MatrixError::M_LIMIT_EXCEEDED, false},
      {"unknown code", answer(400, ""), {{"errcode", "M_SOMETHING_NEW"}, {"error", "x"}}, "M_SOMETHING_NEW", "x",
       MatrixError::M_UNKNOWN, false},
      {"empty 403", answer(403, ""), json::object(), "M_UNKNOWN", "Unknown error", MatrixError::M_UNKNOWN, false},
      {"empty 401", answer(401, ""), json::object(), "M_FORBIDDEN", "Require additional authentication",
       MatrixError::M_FORBIDDEN, true},
      // With an answer attached the status decides, not the flows.
      {"flows on 403", answer(403, ""), {{"flows", json::array()}}, "M_UNKNOWN", "Unknown error",
       MatrixError::M_UNKNOWN, false},
      {"no answer, no flows", std::nullopt, json::object(), "M_UNKNOWN", "Unknown error", MatrixError::M_UNKNOWN,
       false},
      {"wrong types count as absent", std::nullopt, {{"errcode", 3}, {"error", {1}}, {"flows", "x"}}, "M_UNKNOWN",
       "Unknown error", MatrixError::M_UNKNOWN, false},
  };
  tandrel::testing::LogCapture logs;  // the wrong types are logged
  // Taken by value because the response body is overwritten below.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // Left empty at first so that either constructor can be chosen at run time.
    std::optional<MatrixException> e;
    if (c.response) {
      // The table gives the error object once; it is serialized into the body here so that the
      // response constructor has to parse it back.
      c.response->body = toBytes(c.raw.dump());
      e.emplace(*c.response);
    } else {
      e.emplace(c.raw);
    }
    EXPECT_EQ(e->raw(), c.raw);
    EXPECT_EQ(e->errcode(), c.errcode);
    EXPECT_EQ(e->errorMessage(), c.message);
    EXPECT_EQ(e->error(), c.error);
    EXPECT_EQ(e->requireAdditionalAuthentication(), c.additionalAuthentication);
    EXPECT_EQ(e->toString(), c.errcode + ": " + c.message);
    EXPECT_EQ(e->response().has_value(), c.response.has_value());
  }
}

TEST(MatrixException, OptionalValuesOfTheWrongTypeAreLoggedAndAbsent) {
  tandrel::testing::LogCapture logs;
  const MatrixException e(json{{"errcode", "M_LIMIT_EXCEEDED"},
                               {"retry_after_ms", "2000"},
                               {"session", 7},
                               {"completed", {"m.login.dummy", 1}},
                               {"params", {1, 2}}});
  EXPECT_EQ(e.retryAfterMs(), std::nullopt);
  EXPECT_EQ(e.session(), std::nullopt);
  EXPECT_EQ(e.authenticationParams(), std::nullopt);
  // One element of the wrong type discards the whole list, unlike the stages of a flow, where just
  // that element is lost.
  EXPECT_TRUE(e.completedAuthenticationFlows().empty());  // one element is no text
  const auto warnings = logs.titles(Level::warning);
  // Three of the four bad values warn, in the order the accessors were called above. The list of
  // completed stages is reported at the verbose level, so it is counted separately.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[0].find("\"retry_after_ms\" but got \"String\""), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("\"session\" but got \"int\""), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[2].find("\"params\""), std::string::npos) << warnings[2];
  ASSERT_EQ(logs.titles(Level::verbose).size(), 1u);
  EXPECT_NE(logs.titles(Level::verbose)[0].find("Unable to create \"List<String>\""), std::string::npos);
  logs.clear();

  const MatrixException ok(json{{"retry_after_ms", 2000}, {"completed", {"m.login.dummy"}}});
  EXPECT_EQ(ok.retryAfterMs(), 2000);
  EXPECT_EQ(ok.completedAuthenticationFlows(), std::vector<std::string>{"m.login.dummy"});
  EXPECT_TRUE(logs.events().empty());
}

TEST(MatrixException, AWaitOnlyInTheRetryAfterHeaderCounts) {
  // Fri, 19 Dec 2025 10:00:00 GMT
  const tandrel::async::TimePoint now{std::chrono::milliseconds(1766138400000)};
  // A value is either whole seconds or an HTTP date, and the result is in milliseconds: "2" gives
  // 2000, and a date 30 seconds after now gives 30000. A past date means no wait and gives 0,
  // while a negative, fractional or unreadable value gives nothing. The last number does not fit
  // into 64 bits and must be refused rather than wrap around.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"2", 2000},
      {" 120 ", 120000},
      {"0", 0},
      {"Fri, 19 Dec 2025 10:00:30 GMT", 30000},
      {"Fri, 19 Dec 2025 09:59:00 GMT", 0},  // already past
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(retryAfterHeaderMs(value, now), expected) << value;
  }

  auto limited = answer(429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too many"})");
  limited.headers.add("Retry-After", "3");
  EXPECT_EQ(MatrixException(limited).retryAfterMs(), 3000);
  // The body's value wins over the header's.
  auto both = answer(429, R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":500})");
  both.headers.add("Retry-After", "3");
  EXPECT_EQ(MatrixException(both).retryAfterMs(), 500);
  EXPECT_EQ(MatrixException(answer(429, R"({"errcode":"M_LIMIT_EXCEEDED"})")).retryAfterMs(),
            std::nullopt);
  // An exception built from the parsed object can be given the headers separately, and the header
  // then counts just as it does with a full response.
  EXPECT_EQ(MatrixException(json{{"errcode", "M_LIMIT_EXCEEDED"}}, limited.headers).retryAfterMs(),
            3000);
}

TEST(MatrixException, AnErrorBodyThatIsNoObjectCannotMakeOne) {
  // A body that is valid JSON but no object fails with TypeError; one that is no JSON at all fails
  // earlier, in parsing, with FormatException. Callers need to expect both.
  EXPECT_THROW(MatrixException{json::array()}, TypeError);
  EXPECT_THROW(MatrixException(answer(400, "[1]")), TypeError);
  EXPECT_THROW(MatrixException(answer(400, "<html>")), FormatException);
}

TEST(FileTooBigMatrixException, FileSizesAndText) {
  // Units step by 1000, and from kB on about three digits are shown. 1125 bytes are exactly 1.125
  // kB and round up to 1.13. 9994 bytes become 10.0 and not 9.99, so the number of decimals
  // already takes rounding into account. The unit does not: 999999 stays in kB and reads 1000 kB.
  const std::vector<std::pair<std::int64_t, std::string>> sizes = {
      {0, "0 B"},           {999, "999 B"},         {1000, "1.00 kB"},       {1125, "1.13 kB"},
      {1536, "1.54 kB"},    {9499, "9.50 kB"},      {9994, "10.0 kB"},       {99950, "100 kB"},
      {999999, "1000 kB"},  {1000000, "1.00 MB"},   {1536000, "1.54 MB"},    {5'000'000'000, "5.00 GB"},
  };
  for (const auto& [bytes, text] : sizes) {
    EXPECT_EQ(FileTooBigMatrixException::formatFileSize(bytes), text) << bytes;
  }

  // The actual size comes first and the allowed maximum second; swapped arguments would compile,
  // as both are plain integers.
  const FileTooBigMatrixException e(1536000, 1000000);
  EXPECT_EQ(e.toString(), "File size 1.54 MB exceeds allowed maximum of 1.00 MB");
  EXPECT_STREQ(e.what(), "File size 1.54 MB exceeds allowed maximum of 1.00 MB");
  EXPECT_EQ(e.errcode(), "M_TOO_LARGE");
  EXPECT_EQ(e.error(), MatrixError::M_TOO_LARGE);
  EXPECT_EQ(e.errorMessage(), "File size 1.54 MB exceeds allowed maximum of 1.00 MB");
  EXPECT_EQ(e.actualFileSize(), 1536000);
  EXPECT_EQ(e.maxFileSize(), 1000000);
  EXPECT_FALSE(e.requireAdditionalAuthentication());
}

}  // namespace
}  // namespace matrix
