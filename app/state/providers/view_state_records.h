// The view-state records. Their header's start-up helper leaves fields to their defaults in a designated
// initialiser, which g++ 12 warns about under -Wextra; the warning is silenced for that header alone.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "app/models/view_state.h"
#pragma GCC diagnostic pop
