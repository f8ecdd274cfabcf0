/*
 * Builds the InfluxDB base address from the configured host and port.
 */
#include "db/config.h"

namespace tarn::db {

std::string InfluxConfig::URL() const { return "http://" + Host + ":" + std::to_string(Port); }

}  // namespace tarn::db
