// The raw firmware image named on the command line.
#pragma once

#include <cstdint>
#include <cstdio>

// Opens the image for reading ("rb") and measures it. Refuses, before any
// byte goes to the board, what cannot be an image: a path that cannot be
// opened, one that is not a regular file (a directory, a FIFO, a device), a
// size that cannot be taken or that does not fit a signed 32-bit count. On
// refusal prints "Unable to open input file!" and a line that says why, and
// returns nullptr. On success the stream is at the start of the file.
std::FILE* OpenImageFile(const char* path, int32_t* size);

// Closes the image. It was only read: a failure to close it loses nothing.
void CloseImageFile(std::FILE* image);
