// Facebook client: post a picture in memory with a message to the photos of
// the user whose access token is given, and check whether a token is still
// accepted, through the Graph API. Both block for one request and explain a
// failure only in the log, where a token shows by its length alone.
#pragma once

#include <cstdint>

bool FacebookPicturePostFromMemory(const void* data, std::uint32_t size, const char* accessToken,
                                   const char* message);
bool FacebookCheckToken(const char* accessToken);
