/*
 * Turns a mangled type name into readable text, or returns it unchanged when demangling fails.
 */
#include "util/pointer.h"

#include <cstdlib>
#include <cxxabi.h>

std::string pointer_detail::demangledName(const std::type_info &type)
{
	int status = 0;
	char *name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
	if (status != 0 || !name)
		return type.name();
	// The demangler's malloc block is copied first, then released with free.
	std::string result(name);
	std::free(name);
	return result;
}
