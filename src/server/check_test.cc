// The hints of the configuration check as terminal text.
#include "server/check.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(CheckHint, HtmlHintsBecomeIndentedLines) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"Try one of\n<ul>\n<li>run<br>[chown root.cdwriter /usr/bin/wodim<br>\nchmod 4750 /usr/bin/wodim]</li>\n"
       "<li>set <b>user=root</b> in /etc/Orvane/config</li></ul>",
       "Try one of\n"
       "  - run\n"
       "      chown root.cdwriter /usr/bin/wodim\n"
       "      chmod 4750 /usr/bin/wodim\n"
       "  - set user=root in /etc/Orvane/config\n"},
      {"Try\n<ul>\n<li>run<br>[chown cdwriter /etc/Orvane/]</li></ul>",
       "Try\n  - run\n      chown cdwriter /etc/Orvane/\n"},
      {"a &lt;b&gt; &amp; c", "a <b> & c\n"},
      {"", ""},
      {"cut <b", "cut\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(hintAsText(c.html), c.text) << c.html;
}

}  // namespace
}  // namespace orv
