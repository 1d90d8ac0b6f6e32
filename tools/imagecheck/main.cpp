#include <openssl/crypto.h>
#include <unistd.h>

#include <iostream>

#include "tools/imagecheck/imagecheck.h"

int main(int argc, char** argv) {
  // The decision is the firmware's, so the machine's OpenSSL configuration
  // file has no say in it; error texts and ciphers are never used. Loading
  // them was a tenth of a small image's run. Nor is its state freed one by
  // one at exit, as the process ends there.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                          OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ATEXIT,
                      nullptr);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tools::RunImageCheckShowing(args, std::cout, std::cerr, tools::Progress{isatty(STDERR_FILENO) == 1});
}
