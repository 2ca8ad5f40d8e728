// The desktop entry the install step puts in share/applications: the
// desktop opens "matrix:" and the app's own links with the program, handing
// the link over as its one argument.

#include <glib.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(DesktopEntryTest, RegistersTheProgramForMatrixAndItsOwnLinks) {
  GKeyFile* entry = g_key_file_new();
  GError* error = nullptr;
  ASSERT_TRUE(g_key_file_load_from_file(entry, TANDREL_DESKTOP_FILE, G_KEY_FILE_NONE, &error)) << error->message;
  const auto text = [&](const char* key) {
    gchar* value = g_key_file_get_string(entry, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
    std::string out = value ? value : "";
    g_free(value);
    return out;
  };
  gsize count = 0;
  gchar** types = g_key_file_get_string_list(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_MIME_TYPE,
                                             &count, nullptr);
  std::set<std::string> schemes(types, types + count);
  g_strfreev(types);
  EXPECT_EQ(schemes, (std::set<std::string>{"x-scheme-handler/matrix", "x-scheme-handler/tandrelchat"}));
  EXPECT_EQ(text(G_KEY_FILE_DESKTOP_KEY_TYPE), "Application");
  // The link is the one argument the launcher hands to the app.
  EXPECT_EQ(text(G_KEY_FILE_DESKTOP_KEY_EXEC), "tandrelchat %u");
  EXPECT_EQ(text(G_KEY_FILE_DESKTOP_KEY_NAME), "TandrelChat");
  EXPECT_EQ(text(G_KEY_FILE_DESKTOP_KEY_TERMINAL), "false");
  g_key_file_free(entry);
}

}  // namespace
