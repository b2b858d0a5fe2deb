// Simulated scan-core library (stub).
#include "qxsdk_records.h"

extern "C" void* CreateInstance() { return nullptr; }
