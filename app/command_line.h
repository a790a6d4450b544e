#pragma once
// The command line: the program takes no options but --version and --help,
// which print what they say and end it before anything else happens.

// The exit code when the command line has been answered (0 for --version and
// --help, 2 for anything else, with a line on the error stream); -1 when the
// program is to run.
int answerCommandLine(int argc, char** argv);
