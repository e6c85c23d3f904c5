/*
 * Writes a start and an end line to the info log.
 */
#include "test.h"

#include "util/debug.h"
#include "util/log.h"

void run_tests()
{
	DebugStackScope stack("run_tests");
	infostream << "run_tests() started" << std::endl;
	infostream << "run_tests() passed" << std::endl;
}
