#include "mcp.hpp"
