#pragma once

// The LAN links may use the core: the layout check lets it pass.
#include "daemon/ipc_server.hpp"
