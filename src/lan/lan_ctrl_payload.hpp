#pragma once

// The printer's control payload: its MQTT connection parameters, sent as
// AES-128-CBC ciphertext in Base64 with a key and IV the printer itself
// supplied during the same handshake.

#include <string>

#include "lan/lan_fetch_result.hpp"

namespace BrenvikDaemon {

// The broker port when the printer's broker text names none.
inline constexpr int kLanDefaultBrokerPort = 9883;

// `info_token` ("/info" token, 32+ characters): characters 16 to 31 are the
// key. `data_token` (16 characters): the IV. `data_info`: Base64 of the
// ciphertext. Never throws; never logs a key, IV, plaintext or credential
// (only a warning with the payload's key shape when a TLS broker comes
// without certificates).
LanFetchResult decrypt_lan_ctrl_payload(const std::string& info_token, const std::string& data_token,
                                        const std::string& data_info);

}  // namespace BrenvikDaemon
