// The module state: what outlives one call, shared by the registry, the
// handlers and the boot-phase trackers.
#include "image_auth/image_auth.h"

IMAGE_AUTH_STATE gImageAuth;
