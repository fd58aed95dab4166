// Writing to descriptors.
#pragma once

#include <cstddef>

// Writes every byte to a descriptor (retrying short writes and EINTR); false on an error,
// with errno telling it (ENOSPC for a write that took nothing).
bool write_all(int fd, const char* data, std::size_t size);
