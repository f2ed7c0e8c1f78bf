#pragma once

// A whole LAN printer for tests, alone on 127.0.0.K: its handshake
// (FakePrinter), the MQTT broker it runs (a real mosquitto on the same
// address, checking the credentials the handshake hands out) and the
// printer's own client on that broker (PrinterMqtt), which records what the
// daemon sends on the down topics and answers it.
//
// The TLS variant names an "mqtts://" broker that wants a device
// certificate: the handshake hands out the test CA, the device certificate
// and its key, as a printer does.

#include <memory>
#include <string>

#include "support/fake_printer.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/printer_mqtt.hpp"

namespace brenvik_test {

struct FakeLanPrinterOptions {
    int k = 0;                     // 127.0.0.k
    unsigned short http_port = 0;  // the handshake's port; 0 takes a free one
    std::string device_id;         // empty: "FAKE-DEVICE-<k>"
    std::string model_id = "FX20";
    bool tls = false;
};

class FakeLanPrinter {
public:
    explicit FakeLanPrinter(FakeLanPrinterOptions options);
    FakeLanPrinter(const FakeLanPrinter&) = delete;
    FakeLanPrinter& operator=(const FakeLanPrinter&) = delete;

    // Starts the broker (again, on the same ports, after kill_broker),
    // connects a fresh printer client and then opens the handshake, so that
    // a daemon cannot link before the printer listens; false with the
    // reason in last_error(). Until the first start the printer is off.
    bool start();
    // SIGKILL of the broker; the printer client goes with it.
    void kill_broker();

    const std::string& ip() const { return address; }
    const std::string& device_id() const { return opts.device_id; }
    const std::string& model_id() const { return opts.model_id; }
    // The URL the handshake hands out for the link.
    std::string link_url() const;
    const std::string& last_error() const { return error; }

    // The handshake server; valid after the first successful start().
    FakePrinter& handshake() { return *handshake_server; }
    MosquittoBroker broker;
    // Null until start() has connected it.
    std::unique_ptr<PrinterMqtt> mqtt;

private:
    FakeLanPrinterOptions opts;
    std::string address;
    std::unique_ptr<FakePrinter> handshake_server;
    std::string error;
};

}  // namespace brenvik_test
