// pelorin: the command-line client of the Orvane disc-writing server.
//   pelorin [--server HOST[:PORT][,...]] [--user NAME --password-file FILE] [--yes] COMMAND ...
// The command line and its commands live in the client library (client/commands.h).
#include "client/commands.h"

int main(int argc, char** argv) { return orv::pelorin::runPelorin(argc, argv); }
