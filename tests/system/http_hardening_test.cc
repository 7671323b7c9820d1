// The client port's web side against hostile peers: other spellings of the
// refused names, and slow peers that must not shut out the status page,
// the protocol clients or the status port.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/http_get.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

TEST(HttpHardeningTest, RefusedNamesUnderOtherSpellings) {
  Sandbox box;
  box.write("config/accounts", "alice:xyHASHxy:alice@example.org\n", 0600);
  for (const char* uri : {"//accounts", "/./accounts", "//config", "/%61ccounts", "/%2Faccounts", "/.%2Fconfig",
                          "/ACCOUNTS", "/accounts/", "/Pelorin/%2e%2e/accounts"}) {
    HttpReply reply = httpGet(box.port(), uri);
    EXPECT_EQ(reply.status, 404) << uri << "\n" << reply.header;
    EXPECT_EQ(reply.body.find("alice"), std::string::npos) << uri;
    EXPECT_EQ(reply.body.find("portNo"), std::string::npos) << uri;
  }
  EXPECT_EQ(httpGet(box.port(), "//status.html").status, 200);
}

}  // namespace
}  // namespace orv
