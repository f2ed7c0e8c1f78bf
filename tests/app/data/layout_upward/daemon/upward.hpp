#pragma once

// A core header that reaches up to the LAN links: the layout check must refuse it.
#include "ipc/ipc_message.hpp"
#include "lan/lan_manager_daemon.hpp"
