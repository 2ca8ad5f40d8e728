#include "app/utils/markup_escape.hpp"

#include <gtest/gtest.h>

#include "app/widgets/adaptive_dialogs/alert_window.hpp"

namespace tandrel::app {
namespace {

TEST(MarkupEscapeTest, NamesFromTheNetworkStayText) {
  EXPECT_EQ(escapeMarkup("Bob <b>van</b> Dam & \"co\""), "Bob &lt;b&gt;van&lt;/b&gt; Dam &amp; &quot;co&quot;");
  // A status message with a link: the link is marked up, the rest escaped.
  EXPECT_EQ(linkifyMarkup("<i>hi</i> https://example.org"),
            "&lt;i&gt;hi&lt;/i&gt; <a href=\"https://example.org\">https://example.org</a>");
}

}  // namespace
}  // namespace tandrel::app
