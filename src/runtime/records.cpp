#include "runtime/records.h"
