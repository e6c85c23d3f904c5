// The start-up self-tests that --enable-unittests runs before any server or world exists.
// A failing check ends the process through the assertion routine.
#pragma once

// Runs every self-test in its fixed order, logging its progress to the info log.
void run_tests();
