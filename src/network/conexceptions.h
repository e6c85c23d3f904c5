// Exceptions of the connection namespace. Callers of con::Connection see only
// NoIncomingDataException and PeerNotFoundException; the rest stay on the connection thread.
#pragma once

#include "util/exceptions.h"

namespace con
{

#define VOXELUND_CON_EXCEPTION(name)                                                               \
	class name : public BaseException                                                          \
	{                                                                                          \
	public:                                                                                    \
		explicit name(const char *text) : BaseException(text) {}                           \
	}

VOXELUND_CON_EXCEPTION(NotFoundException);
VOXELUND_CON_EXCEPTION(PeerNotFoundException);
VOXELUND_CON_EXCEPTION(ConnectionException);
VOXELUND_CON_EXCEPTION(InvalidIncomingDataException);
VOXELUND_CON_EXCEPTION(NoIncomingDataException);
VOXELUND_CON_EXCEPTION(ProcessedSilentlyException);
// A peer asked for more memory than any valid message needs; the receive path removes it.
VOXELUND_CON_EXCEPTION(PeerLimitException);

#undef VOXELUND_CON_EXCEPTION

} // namespace con
