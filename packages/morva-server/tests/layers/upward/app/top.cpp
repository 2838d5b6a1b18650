#include "morva/server/top.h"
