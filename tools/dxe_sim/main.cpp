#include <openssl/crypto.h>

#include <iostream>

#include "tools/dxe_sim/dxe_sim.h"

int main(int argc, char** argv) {
  // A simulated boot owes nothing to the machine's OpenSSL configuration
  // file; error texts and ciphers are never used.
  OPENSSL_init_crypto(
      OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ADD_ALL_CIPHERS, nullptr);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tools::RunDxeSim(args, std::cout, std::cerr);
}
