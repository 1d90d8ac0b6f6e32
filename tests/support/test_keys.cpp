/*
 * Turns a role into its key file's path, checked on disk at each call.
 */
#include "tests/support/test_keys.h"

#include "tests/support/files.h"

namespace support {

std::string TestKey(const std::string& role) {
  std::string path = std::string(FW_TEST_KEY_DIR) + "/" + role + ".key";
  return FileExists(path) ? path : "";
}

}  // namespace support
