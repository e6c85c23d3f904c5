// Waiting, with a deadline, for what another thread does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls `done` every millisecond for at most `ms`; whether it came true.
inline bool waitUntil(const std::function<bool()> &done, int ms = 5000)
{
	const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (!done()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}
