// The administrator's account commands of the daemon's command line
// (`Orvane --add-user`, `--passwd`, `--del-user`): they change the accounts
// file as the service user, the way the running daemon changes it.
#pragma once

namespace orv {

// Whether `option` (argv[1]) names one of the account commands.
bool isAccountCommand(const char* option);

// Runs the account command argv[1] with its arguments: reads the
// configuration, switches to the service user as the daemon does, checks
// the user name by newAccount's rules, asks for the password (twice without
// echo when the standard input is a terminal, else its first line) and
// changes the accounts file through `Accounts`. A running daemon sees the
// change at its next login, since it reads the file for each one. Reports
// on standard output and error; returns 0 when done, 1 when it failed, 2
// for wrong arguments.
int runAccountCommand(int argc, char** argv);

}  // namespace orv
