#include "tq.h"
