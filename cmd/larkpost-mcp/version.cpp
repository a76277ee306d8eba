#include "cmd/larkpost-mcp/version.h"
