// The one rule for refusals: how expectOK words each, and which lost
// connection ends pelorin as out of reach (exit status 3) and which as a
// failure (1).
#include "client/connect.h"

#include <gtest/gtest.h>

#include <string>

#include "base/exception.h"

namespace orv::pelorin {
namespace {

// What expectOK throws for `reply`: "Exception: <message>", "Unreachable:
// <text>", or "OK".
std::string outcome(const Reply& reply, Wording wording) {
  try {
    expectOK(reply, "putFile a", wording);
  } catch (const Unreachable& u) {
    return "Unreachable: " + u.text;
  } catch (const Exception& e) {
    return "Exception: " + e.message();
  }
  return "OK";
}

TEST(ExpectOKTest, EachWordingOfARefusalAndALostConnection) {
  const Reply ok{{"OK stored"}}, refused{{"HINT x", "ERR session to big"}}, lost{{}}, cut{{"HINT x"}};
  struct {
    const Reply& reply;
    Wording wording;
    std::string says;
  } cases[] = {
      {ok, Wording::Explained, "OK"},
      {ok, Wording::AsSent, "OK"},
      {refused, Wording::Explained,
       "Exception: putFile a: the upload is larger than the server takes in one session: split the folder "
       "and "
       "burn it in parts (session to big)"},
      {refused, Wording::AsSent, "Exception: putFile a: session to big"},
      {lost, Wording::Explained, "Unreachable: the connection to the server was lost"},
      {cut, Wording::Explained, "Unreachable: the connection to the server was lost"},
      {lost, Wording::AsSent, "Exception: putFile a: the server closed the connection"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(c.reply, c.wording), c.says) << c.reply.lines.size() << " lines";
}

}  // namespace
}  // namespace orv::pelorin
