// The client library's argument escaping (undone by the server's decoding).
#include "client/client.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(ClientEscapeTest, Level4) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"caf\xC3\xA9", "caf%E9"},           // two-byte UTF-8: the code
      {"\xE2\x82\xAC", "%u20AC"},           // three-byte UTF-8
      {"\xE9", "%E9"},                      // not UTF-8: the byte
      {"\xC0\xAF", "%C0%AF"},               // overlong form: bytes
      {"\xE0\x80\xAF", "%E0%80%AF"},
      {"tab\there\n", "tab%09here%0A"},
      {"back\\slash~", "back\\slash~"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeArgument(c.in), c.out) << "input: " << c.in;
}

TEST(ClientEscapeTest, Level1) {
  EXPECT_EQ(escapeArgumentLevel1("a b\\c"), "a\\_b\\\\c");
  Client client;
  EXPECT_EQ(client.escape("a b"), "a\\_b");
  client.setProtocol(4);
  EXPECT_EQ(client.escape("a b"), "a%20b");
}

TEST(ClientReplyTest, FinalLineAndKinds) {
  Reply r{{"INFO Orvane 1", "HINT maxSpeed 8", "HINT mp3", "OK connected"}};
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.text(), "connected");
  EXPECT_EQ(r.texts("HINT"), (std::vector<std::string>{"maxSpeed 8", "mp3"}));
  EXPECT_TRUE(isFinalLine("OK "));
  EXPECT_TRUE(isFinalLine("ERR x"));
  EXPECT_FALSE(isFinalLine("OKAY"));
  EXPECT_FALSE(Reply{{"ERR no"}}.ok());
}

}  // namespace
}  // namespace orv
