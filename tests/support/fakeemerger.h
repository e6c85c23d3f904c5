// A block emerger for tests: it only records the requests, in the order they came.
#pragma once

#include <vector>

#include "server/backgroundblockemerger.h"

class FakeBackgroundBlockEmerger : public IBackgroundBlockEmerger
{
public:
	struct Request {
		v3s16 blockpos;
		bool allow_generate;
	};

	void requestBlockEmerge(v3s16 blockpos, bool allow_generate) override
	{
		requests.push_back({blockpos, allow_generate});
	}

	std::vector<Request> requests;
};
