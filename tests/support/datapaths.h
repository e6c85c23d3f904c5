// Points the program's data and user-data directories elsewhere while a test runs, and puts
// the old ones back afterwards.
#pragma once

#include <string>

#include "util/porting.h"

class DataPathsOverride
{
public:
	DataPathsOverride(const std::string &data, const std::string &userdata)
	    : m_saved_data(porting::path_data), m_saved_userdata(porting::path_userdata)
	{
		porting::path_data = data;
		porting::path_userdata = userdata;
	}
	~DataPathsOverride()
	{
		porting::path_data = m_saved_data;
		porting::path_userdata = m_saved_userdata;
	}
	DataPathsOverride(const DataPathsOverride &) = delete;
	DataPathsOverride &operator=(const DataPathsOverride &) = delete;

private:
	std::string m_saved_data;
	std::string m_saved_userdata;
};
