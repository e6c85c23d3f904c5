#include "util/exceptions.h"

// Out of line so the vtable has one home.
BaseException::~BaseException() = default;
