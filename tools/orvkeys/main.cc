// orvkeys: prints the texts generated from the configuration key table.
//   orvkeys --example   data/config.eg
//   orvkeys --defaults  the configuration file of a fresh installation
//   orvkeys --man       the key list of Orvane.conf(5), with its markers
// A second argument names a file to write instead of standard output.
#include <cstdio>
#include <cstring>
#include <string>

#include "config/key_docs.h"

int main(int argc, char** argv) {
  std::string text;
  const char* what = argc >= 2 && argc <= 3 ? argv[1] : "";
  if (strcmp(what, "--example") == 0) {
    text = orv::exampleConfig();
  } else if (strcmp(what, "--defaults") == 0) {
    text = orv::defaultConfig();
  } else if (strcmp(what, "--man") == 0) {
    text = orv::manKeyList();
  } else {
    fprintf(stderr, "usage: %s --example | --defaults | --man [FILE]\n", argv[0]);
    return 2;
  }
  FILE* out = argc == 3 ? fopen(argv[2], "w") : stdout;
  if (!out) {
    perror(argv[2]);
    return 1;
  }
  bool ok = fwrite(text.data(), 1, text.size(), out) == text.size();
  ok = (out == stdout ? fflush(out) : fclose(out)) == 0 && ok;
  return ok ? 0 : 1;
}
