// Connects a catalog URI from a test process: an s3:// URI goes to the serial moto
// server (KORVEL_TEST_S3_SERIAL_ENDPOINT, set by serial_moto_storage in the parent and
// inherited by child processes) with the test credentials; any other URI connects as
// it stands.
#pragma once
#include <cstdlib>
#include <string>

#include "catalog/connection.h"
#include "support/moto_storage.h"

namespace korvel::testing {

inline Result<catalog::Connection, KorvelError> connect_catalog(const std::string& uri) {
  if (!uri.starts_with("s3://")) return catalog::connect(uri);
  const char* ep = std::getenv("KORVEL_TEST_S3_SERIAL_ENDPOINT");
  if (!ep || !*ep) return unexpected(KorvelError::config("no serial moto server: start it with serial_moto_storage"));
  return catalog::connect_with(uri, catalog::ConnectOptions::make()
                                        .with_storage_option("endpoint", ep)
                                        .with_storage_option("allow_http", "true")
                                        .with_storage_option("aws_access_key_id", "AKIDTEST")
                                        .with_storage_option("aws_secret_access_key", "s3cr3t")
                                        .with_storage_option("region", "us-east-1"));
}

// A fresh s3:// catalog URI below a unique prefix of the serial moto server's bucket,
// or empty when moto is not available.
inline std::string serial_moto_catalog_uri(const std::string& prefix) {
  if (!serial_moto_storage(prefix)) return {};
  return std::string("s3://") + kMotoBucket + "/" + prefix;
}

}  // namespace korvel::testing
