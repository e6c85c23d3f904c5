/*
 * Prints the program's name and version, then exits with success.
 */
#include <iostream>

#include "version.h"

int main()
{
	std::cout << "voxelund " << VERSION_STRING << std::endl;
	return 0;
}
