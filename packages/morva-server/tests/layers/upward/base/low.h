// Points up: base may not know a session.
#pragma once
#include "base/own_level.h"
#include "session/high.h"
