// Compiled into every test program that links the resolver facade (see korvel/component/resolver).
#include "tests/support/dns_loopback.h"
