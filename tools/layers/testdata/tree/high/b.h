#pragma once
#include "low/a.h"
#include "qx/generated.h"
