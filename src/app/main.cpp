// BrenvikDaemon: takes no arguments; everything comes from the environment
// and the slicer's configuration.

#include "app/daemon_app.hpp"

int main() {
    return BrenvikDaemon::app::run_daemon(BrenvikDaemon::app::settings_from_environment());
}
