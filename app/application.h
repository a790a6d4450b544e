#pragma once
// Start-up, frame loop and shutdown of the application, after the command
// line (app/command_line.h). Returns the exit code.
int runApplication(int argc, char** argv);
