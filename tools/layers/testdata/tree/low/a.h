#pragma once
#include "high/b.h"
#include "low/testing/fake.h"
