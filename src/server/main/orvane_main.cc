// Entry point of the Orvane daemon.
#include "server/daemon.h"

int main(int argc, char** argv) { return orv::daemonMain(argc, argv); }
