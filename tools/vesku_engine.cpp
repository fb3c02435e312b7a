// vesku-engine: the whole sync engine for one home, without a user interface, driven by JSON lines
// (tools/README.md, docs/formats/engine-host.md).
#include "tools/vesku_engine_host.h"

int main(int argc, char** argv) { return RunEngineHost(argc, argv, EngineHostHooks()); }
