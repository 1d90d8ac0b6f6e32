// Freestanding images have no C library, yet clang emits calls to these for
// structure copies and fills whatever the flags say.
#include <stddef.h>

extern "C" {
void* memcpy(void* Dst, const void* Src, size_t N) {
  auto* d = static_cast<unsigned char*>(Dst);
  auto* s = static_cast<const unsigned char*>(Src);
  while (N--) *d++ = *s++;
  return Dst;
}

void* memmove(void* Dst, const void* Src, size_t N) {
  auto* d = static_cast<unsigned char*>(Dst);
  auto* s = static_cast<const unsigned char*>(Src);
  if (d < s) {
    while (N--) *d++ = *s++;
  } else {
    while (N--) d[N] = s[N];
  }
  return Dst;
}

void* memset(void* Dst, int C, size_t N) {
  auto* d = static_cast<unsigned char*>(Dst);
  while (N--) *d++ = static_cast<unsigned char>(C);
  return Dst;
}

int memcmp(const void* A, const void* B, size_t N) {
  auto* x = static_cast<const unsigned char*>(A);
  auto* y = static_cast<const unsigned char*>(B);
  for (; N; --N, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}
}
