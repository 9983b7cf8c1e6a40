#pragma once
// The connect data of a profile file (--profile FILE), read and checked as
// the connect data options are before anything is sent: one whole record
// of 1096 bytes, a profile type of 0 or 1, a unicast gateway address.
#include <cstdint>
#include <string>
#include <vector>

#include "Service/common/engine/engine_state.h"

// Reads the file at path into *bytes: a regular file, or a pipe, FIFO or
// other stream read until its writer ends it (`--profile <(cmd)`), for at
// most waitMs. "" when it holds one whole record, else what is wrong in
// words ("is a directory, not a profile file", "cannot be read: ...").
std::string ReadProfileFile(const std::string& path, int waitMs, std::vector<unsigned char>* bytes);
// What is wrong with a record's fields ("" nothing).
std::string ProfileProblem(const ProfileConnectData& data);
// What is wrong with a gateway address (host order) for a tunnel ("" nothing):
// "this network" (0.0.0.0/8), multicast, the reserved block and broadcast
// are not a unicast address.
std::string GatewayAddressProblem(uint32_t hostOrder);
