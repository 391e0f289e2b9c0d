// Addresses between the kernel's IP and lwIP's ip_addr_t.
#pragma once

#include "korvel/common/base/addr.h"

extern "C" {
#include <lwip/ip_addr.h>
}

namespace korvel::netstack {

ip_addr_t ToLwip(const IP& ip);
IP FromLwip(const ip_addr_t* a);

}  // namespace korvel::netstack
