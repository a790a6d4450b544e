#pragma once
// Tests only: puts the shell's, the settings' and the pages' values back as
// start-up leaves them: the test page shown, the window open and expanded,
// no pictures, nothing read from or saved to a settings file.
void resetAppForTests();
