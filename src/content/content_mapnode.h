// The built-in node content: a fixed set of node types at the ids of the fixed numbering,
// used by the start-up self-tests.
#pragma once

class IWritableNodeDefManager;

// Registers the 41 built-in node types, each through `set` by content id.
void defineBuiltinNodes(IWritableNodeDefManager *nodedef);
