// Forward declarations of the JSON and YAML value types, so that headers declaring text forms stay light.
#pragma once

#include <boost/json/fwd.hpp>

namespace YAML {
class Node;
}
