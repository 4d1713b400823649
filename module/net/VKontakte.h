// VKontakte client: post a picture in memory with a message on the wall of
// the user whose token and id are given (four requests: upload address,
// upload, save as a wall photo, wall post), and check whether a token is still
// accepted. Every answer is JSON; one that cannot be read or lacks what a step
// needs fails that step. With an API version set (Sharelet.ini) every method
// call names it and the answers of today's service are understood. A failure
// is explained only in the log, where a token shows by its length alone.
#pragma once

#include <cstdint>
#include <string>

#include "ApiSettings.h"

bool VKontaktePicturePostFromMemory(const void* data, std::uint32_t size, const char* accessToken,
                                    const char* userId, const char* message);
bool VKontakteCheckToken(const char* accessToken, const char* userId);

// The four steps of a post, in their order; each empties its out texts first.
// They may throw std::bad_alloc; the two calls above catch it.
bool VK_getOwnerPhotoUploadServer(const char* ownerId, const char* accessToken, std::string& uploadUrl,
                                  const ApiSettings& settings);
bool VK_postPhoto(const void* data, std::uint32_t size, std::string& server, std::string& photo,
                  std::string& hash, std::string uploadUrl, const ApiSettings& settings);
bool VK_saveWallPhoto(const char* ownerId, const char* accessToken, std::string& photoId,
                      const std::string& server, const std::string& photo, const std::string& hash,
                      const ApiSettings& settings);
bool VK_wall_post(const char* ownerId, const char* accessToken, const char* message,
                  const std::string& photoId, const ApiSettings& settings);
