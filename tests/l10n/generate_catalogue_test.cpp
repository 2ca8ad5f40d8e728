// The generator that turns the catalogue data file into C++ stops the build
// on every fault of the data file, naming the key.

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/test_files.hpp"

namespace tandrel::l10n {
namespace {

// The status stays -1 when the generator could not be started, so such a run is never taken for a
// success.
struct GeneratorRun {
  int status = -1;
  std::string errors;
};

// Runs the real generator script as a child process. Each test has its own temporary folder for
// the input and the generated files, so no output of one test can satisfy another.
class GenerateCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GError* error = nullptr;
    char* dir = g_dir_make_tmp("catalogue-XXXXXX", &error);
    ASSERT_NE(dir, nullptr) << error->message;
    // The string from g_dir_make_tmp belongs to the caller, so it is copied and then released with
    // g_free.
    dir_ = dir;
    g_free(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Takes only the inside of the messages array and wraps it into a full English catalogue.
  // Several messages are therefore passed as one string, separated by commas.
  GeneratorRun generate(const std::string& messages) {
    const std::string input = dir_ + "/catalogue.json";
    const std::string json = R"({"locale": "en", "messages": [)" + messages + "]}";
    EXPECT_TRUE(g_file_set_contents(input.c_str(), json.c_str(), -1, nullptr));
    const std::string out = dir_ + "/out";
    // g_spawn_sync wants a null-terminated array of non-const strings, hence the casts. `input`
    // and `out` must stay alive until the call returns.
    char* argv[] = {const_cast<char*>(TANDREL_PYTHON),
                    const_cast<char*>(TANDREL_CATALOGUE_GENERATOR),
                    const_cast<char*>(input.c_str()), const_cast<char*>(out.c_str()), nullptr};
    char* errors = nullptr;
    int wait = 0;
    GError* error = nullptr;
    GeneratorRun run;
    // Blocks until the child has ended. Standard output is discarded and standard error is kept,
    // because the fault messages are read from there.
    if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr,
                      &errors, &wait, &error)) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return run;
    }
    // Reduces the result to 0 or 1: a non-zero exit code and an end by signal both count as 1.
    run.status = g_spawn_check_wait_status(wait, nullptr) ? 0 : 1;
    run.errors = errors ? errors : "";
    g_free(errors);
    return run;
  }

  std::string generated(const std::string& name) {
    return testing::readFile(dir_ + "/out/l10n/" + name);
  }

  std::string dir_;
};

// Each case holds one fault and the part of the message that must name it. Only a substring is
// compared, so the generator may add details around it.
TEST_F(GenerateCatalogueTest, RefusesFaultyDataNamingTheKey) {
  struct Case {
    const char* what;
    const char* messages;
    const char* named;
  };
  const Case cases[] = {
      {"duplicate key", R"({"key": "cancel", "text": "A"}, {"key": "cancel", "text": "B"})",
       "cancel: duplicate key"},
      {"unknown placeholder",
       R"({"key": "greet", "placeholders": [{"name": "who", "type": "String"}], "text": "Hi {whom}"})",
       "greet: unknown placeholder {whom}"},
      {"stray brace",
       R"({"key": "greet", "placeholders": [{"name": "who", "type": "String"}], "text": "Hi {who"})",
       "greet: stray brace"},
      {"unknown type",
       R"({"key": "greet", "placeholders": [{"name": "who", "type": "Date"}], "text": "{who}"})",
       "greet: placeholder who has unknown type"},
      {"plural without other",
       R"({"key": "n", "placeholders": [{"name": "c", "type": "int"}], "plural": {"placeholder": "c", "one": "One"}})",
       "n: a plural needs the form \"other\""},
      {"plural over a text",
       R"({"key": "n", "placeholders": [{"name": "c", "type": "String"}], "plural": {"placeholder": "c", "other": "{c}"}})",
       "n: the plural placeholder must be an int placeholder"},
      {"unknown plural form",
       R"({"key": "n", "placeholders": [{"name": "c", "type": "int"}], "plural": {"placeholder": "c", "several": "x", "other": "{c}"}})",
       "n: unknown plural forms"},
      {"text and plural", R"({"key": "n", "text": "x", "plural": {"other": "y"}})",
       "n: needs exactly one of"},
      {"not a name", R"({"key": "two words", "text": "x"})", "bad key 'two words'"},
      {"member of L10n", R"({"key": "canonicalLocale", "text": "x"})",
       "canonicalLocale: the name is a member of L10n"},
      {"misspelt field", R"({"key": "cancel", "txt": "Cancel"})", "cancel: unknown fields"},
  };
  for (const auto& c : cases) {
    // Adds the case's description to any failure inside this round, as all cases share the same
    // two expectations.
    SCOPED_TRACE(c.what);
    const GeneratorRun run = generate(c.messages);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.errors.find(c.named), std::string::npos) << run.errors;
  }
}

TEST_F(GenerateCatalogueTest, KeywordKeysGetAnUnderscoreAndTextsStayExact) {
  // The raw strings keep JSON's own escapes, so the second text decodes to a quote, the
  // placeholder, a quote, a backslash and a line break.
  const GeneratorRun run = generate(
      R"({"key": "delete", "text": "Delete"},)"
      R"({"key": "quoted", "placeholders": [{"name": "q", "type": "Object"}], "text": "\"{q}\"\\\n"})");
  // Stops here on failure, since the generated files read next would not be there.
  ASSERT_EQ(run.status, 0) << run.errors;
  const std::string header = generated("l10n_messages.hpp");
  // `delete` is a C++ keyword and cannot name a method. Without placeholders the text is fixed and
  // returned as a view, while `quoted` below has to build a new string.
  EXPECT_NE(header.find("virtual std::string_view delete_() const = 0;"), std::string::npos);
  EXPECT_NE(header.find("virtual std::string quoted(const AnyValue& q) const = 0;"),
            std::string::npos);
  const std::string source = generated("l10n_en.cpp");
  // The text is split at the placeholder into two literals around q.text(). Quote, backslash and
  // line break must be escaped again for C++, or the generated source would not compile or would
  // show another text.
  EXPECT_NE(source.find(R"(detail::join({"\"", q.text(), "\"\\\n"}))"), std::string::npos)
      << source;
}

}  // namespace
}  // namespace tandrel::l10n
