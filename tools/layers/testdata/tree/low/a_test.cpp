#include "low/a.h"
#include "low/testing/fake.h"
#include "mid/m.h"
