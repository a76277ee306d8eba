#include "cmd/larkpost-mcp/program.h"
