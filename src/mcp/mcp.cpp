#include "mcp/mcp.hpp"
