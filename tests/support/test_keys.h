// The tests' RSA-2048 private keys, made once per build tree by the
// test_keys target (tests/support/CMakeLists.txt lists the roles). A role
// names the same key in every test and process; two roles are two keys. The
// pool is read only: a test that writes a key copies it into its own folder.
#pragma once

#include <string>

namespace support {

// The PEM file of `role`'s key, or "" when the pool has no key by that name
// (an unlisted role, or a build tree made without openssl).
std::string TestKey(const std::string& role);

}  // namespace support
