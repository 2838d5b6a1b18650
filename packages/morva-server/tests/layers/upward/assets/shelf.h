// Points sideways: folders sharing a level stay independent.
#pragma once
#include "base/own_level.h"
