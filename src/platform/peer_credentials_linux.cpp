/*
 * Asks the kernel for the peer's credentials through the SO_PEERCRED socket option and returns
 * only the user id.
 */
#include "platform/peer_credentials.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace BrenvikDaemon::platform {

bool peer_user_id(int socket_fd, uid_t& uid, std::string& error) {
    error.clear();
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        error = std::strerror(errno);
        return false;
    }
    // A shorter reply leaves cred only partly filled.
    if (len != sizeof(cred)) {
        error = "short peer credentials";
        return false;
    }
    uid = cred.uid;
    return true;
}

}  // namespace BrenvikDaemon::platform
