// Connecting to a server for pelorin, and the one rule for refusals.
#include "client/connect.h"

#include <fstream>

#include "base/exception.h"
#include "base/format.h"
#include "client/endpoints.h"
#include "client/terminal.h"

namespace orv::pelorin {

std::string firstLineOf(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw Exception("cannot read the password file %s", path.c_str());
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string failureText(const Reply& reply, const ErrorContext& context) {
  if (reply.lines.empty() || !isFinalLine(reply.finalLine()))
    throw Unreachable{"the connection to the server was lost"};
  return explainError(reply.text(), context);
}

void expectOK(const Reply& reply, const std::string& what, Wording wording) {
  if (reply.ok()) return;
  if (wording == Wording::Explained) throw Exception("%s: %s", what.c_str(), failureText(reply).c_str());
  const std::string text = reply.lines.empty() ? "the server closed the connection" : reply.text();
  throw Exception("%s: %s", what.c_str(), text.c_str());
}

Client connectTo(const Global& g, Reply* greeting) {
  Client client;
  Reply hello;
  try {
    hello = client.connect(g.host, g.port);
  } catch (const Exception& e) {
    throw Unreachable{format("cannot reach the server %s: %s", serverText(g).c_str(), e.message().c_str())};
  }
  if (hello.lines.empty())
    throw Unreachable{"the server " + serverText(g) + " closed the connection at once"};
  if (!hello.ok()) throw Exception("the server refused the connection: %s", failureText(hello).c_str());
  if (greeting) *greeting = hello;
  expectOK(client.command("setProtocol 4"), "setProtocol");
  client.setProtocol(4);
  if (!g.user.empty()) {
    if (!g.password) g.password = g.passwordFile.empty() ? askPassword(g.user) : firstLineOf(g.passwordFile);
    expectOK(client.command("login " + client.escape(g.user) + " " + client.escape(*g.password)), "login");
  }
  return client;
}

}  // namespace orv::pelorin
