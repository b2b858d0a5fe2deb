// Option value constraint check (stub).
#include "sanei.h"

SANE_Status sanei_constrain_value(const SANE_Option_Descriptor*, void*, SANE_Word*) { return SANE_STATUS_GOOD; }
