// Time of day, in seconds after midnight UTC, at which a file was created.
#pragma once

#include <string>

// 0 when the file cannot be looked at or its file system keeps no birth time.
int file_birth_seconds_of_day(const std::string& path);
