// Cloud reads that printer messages and shadow queries set off for cloud
// printers. The cloud REST reads are not wired in yet: each only notes that
// it was asked.

#include <boost/log/trivial.hpp>

#include "datacenter/manager/data_center_manager.hpp"
#include "ipc/peer_text.hpp"

namespace BrenvikDaemon {

// Logs the device, user and module at debug level and returns. It sends no request and changes no
// shadow, so a caller gets no result back from it.
void DataCenterManager::fetch_v2_module_read(const std::string& user_id, const std::string& device_id,
                                             const std::string& module, const std::string& language) {
    (void)language;
    // The ids go through log_text before they reach the log line; language is ignored.
    BOOST_LOG_TRIVIAL(debug) << "data_center: cloud module read not available, device=" << log_text(device_id)
                             << " user=" << log_text(user_id) << " module=" << log_text(module);
}

// Logs the request at debug level and returns without reading any firmware data or updating the
// shadow's ota section.
void DataCenterManager::fetch_printer_update_version(const std::string& user_id, const std::string& device_id,
                                                     const std::string& language) {
    (void)language;
    BOOST_LOG_TRIVIAL(debug) << "data_center: cloud firmware read not available, device=" << log_text(device_id)
                             << " user=" << log_text(user_id);
}

// Logs the request at debug level and returns; shadow_sync_flag is accepted but not used in any
// way.
void DataCenterManager::try_run_v1_init_query(const std::string& user_id, const std::string& device_id,
                                              std::uint32_t shadow_sync_flag) {
    (void)shadow_sync_flag;
    BOOST_LOG_TRIVIAL(debug) << "data_center: cloud v1 init query not available, device=" << log_text(device_id)
                             << " user=" << log_text(user_id);
}

// Logs the request at debug level and returns without starting any sync or scheduling a later one.
void DataCenterManager::start_cloud_shadow_sync(const std::string& user_id, const std::string& device_id,
                                                const std::string& language) {
    (void)language;
    BOOST_LOG_TRIVIAL(debug) << "data_center: cloud shadow sync not available, device=" << log_text(device_id)
                             << " user=" << log_text(user_id);
}

// Logs the request at debug level and returns; no module of the feed is refreshed and nothing is
// broadcast.
void DataCenterManager::refresh_cloud_feed_modules(const std::string& user_id, const std::string& device_id,
                                                   const std::string& language) {
    (void)language;
    BOOST_LOG_TRIVIAL(debug) << "data_center: cloud feed refresh not available, device=" << log_text(device_id)
                             << " user=" << log_text(user_id);
}

}  // namespace BrenvikDaemon
