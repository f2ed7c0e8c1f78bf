/*
 * Fakes LAN printer number k. It pairs a broker on 127.0.0.k, with credentials derived from k,
 * with the printer's own MQTT client on it and a handshake server. That server hands the broker
 * URL, device id and credentials, plus certificates when TLS is on, to whoever pairs with the
 * printer. `kill_broker` takes the broker and client down together, and a later `start` brings
 * both back while keeping the handshake server from the first start.
 */
#include "support/fake_lan_printer.hpp"

namespace brenvik_test {

namespace {

FakeLanPrinterOptions with_defaults(FakeLanPrinterOptions options) {
    // k = 3 gives "FAKE-DEVICE-3".
    if (options.device_id.empty()) options.device_id = "FAKE-DEVICE-" + std::to_string(options.k);
    return options;
}

BrokerOptions broker_options(int k) {
    BrokerOptions b;
    b.user = "printer" + std::to_string(k);
    b.password = "pw-" + std::to_string(k) + "-not-for-logs";
    b.address = "127.0.0." + std::to_string(k);
    return b;
}

}  // namespace

FakeLanPrinter::FakeLanPrinter(FakeLanPrinterOptions options)
    : broker(broker_options(options.k)), opts(with_defaults(std::move(options))),
      address("127.0.0." + std::to_string(opts.k)) {}

std::string FakeLanPrinter::link_url() const { return opts.tls ? broker.mtls_uri() : broker.plain_uri(); }

bool FakeLanPrinter::start() {
    // The old client goes first, before its broker restarts.
    mqtt.reset();
    if (!broker.start()) {
        error = broker.last_error();
        return false;
    }
    // The printer's own client always uses the plain URI, even when TLS is on.
    mqtt = std::make_unique<PrinterMqtt>(broker.plain_uri(), broker.options().user, broker.options().password,
                                         opts.model_id, opts.device_id);
    if (!mqtt->start()) {
        error = "the printer's own client did not get on its broker";
        mqtt.reset();
        return false;
    }
    // On a restart after `kill_broker`, the existing handshake server stays.
    if (handshake_server) return true;
    const std::string url = link_url();
    handshake_server = std::make_unique<FakePrinter>(opts.k, opts.http_port, [&](FakePrinterHandshake& h) {
        h.info["modelId"] = opts.model_id;
        h.payload["broker"] = url;
        h.payload["deviceId"] = opts.device_id;
        h.payload["username"] = broker.options().user;
        h.payload["password"] = broker.options().password;
        if (opts.tls) {
            h.payload["cacrt"] = broker.certs().ca_pem;
            h.payload["devicecert"] = broker.certs().client_pem;
            h.payload["devicepk"] = broker.certs().client_key_pem;
        }
    });
    return true;
}

void FakeLanPrinter::kill_broker() {
    broker.kill();
    mqtt.reset();
}

}  // namespace brenvik_test
