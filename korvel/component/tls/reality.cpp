#include "korvel/component/tls/reality.h"
