/*
 * Makes a uniquely named directory and removes its whole tree on destruction.
 */
#include "support/tempdir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

TempDir::TempDir()
{
	std::string pattern =
	    (std::filesystem::temp_directory_path() / "voxelund-test-XXXXXX").string();
	std::vector<char> buf(pattern.begin(), pattern.end());
	buf.push_back('\0');
	if (!mkdtemp(buf.data()))
		throw std::runtime_error("mkdtemp failed");
	m_path = buf.data();
}

TempDir::~TempDir()
{
	// With an error code passed in, a failed removal is ignored instead of throwing from the
	// destructor.
	std::error_code ec;
	std::filesystem::remove_all(m_path, ec);
}

std::string TempDir::sub(const std::string &name) const
{
	return (std::filesystem::path(m_path) / name).string();
}
