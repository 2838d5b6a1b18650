// Points down: allowed.
#pragma once
#include "base/low.h"
#include "http/wire.h"
#include "morva/model/json.h"
