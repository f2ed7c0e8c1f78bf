#pragma once

#include <sys/types.h>

#include <string>

namespace BrenvikDaemon::platform {

// Effective user id of the process at the other end of a connected Unix stream
// socket. On the accepting side that is the connecting process; on the
// connecting side it is the process that called listen(). False with the
// system's text in `error` when the system cannot tell.
bool peer_user_id(int socket_fd, uid_t& uid, std::string& error);

}  // namespace BrenvikDaemon::platform
