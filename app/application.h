#pragma once
// Start-up, frame loop and shutdown of the application. Returns the exit code.
int runApplication();
