#pragma once
// Where a named pipe lives. Pipes of the form "\\machine\pipe\name" become
// Unix stream sockets by one rule:
//
//   <runtime folder>/voka-pipe/<name, escaped>
//
// - the runtime folder is $XDG_RUNTIME_DIR, else /tmp;
// - the name is everything after "\pipe\" ("pipe" in any case); every byte
//   outside A-Z a-z 0-9 . _ - is written as %XX (upper-case hex), so
//   "Microsoft Flight Simulator\SimConnect" becomes
//   "Microsoft%20Flight%20Simulator%5CSimConnect";
// - only the machine parts "." and "" are this machine.
//
// A remote machine, a name of another form, an empty pipe name or a path too
// long for a Unix socket address gives no path: such a pipe cannot be opened.
#include <string>

// The socket path for pipeName, or "" when it cannot be opened here.
std::string pipeSocketPath(const std::string& pipeName);

// The folder that holds the pipe sockets (created by servers, not clients).
std::string pipeSocketFolder();
