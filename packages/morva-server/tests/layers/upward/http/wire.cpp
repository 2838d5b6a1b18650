// Points up through a public header whose source sits in app/.
#include "http/wire.h"
#include "morva/server/top.h"
