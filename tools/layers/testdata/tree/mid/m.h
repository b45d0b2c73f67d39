#pragma once
#include "low/a.h"
#include "m2.h"
#include "side/s.h"
#include <vector>
