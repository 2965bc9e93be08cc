#include "common/records.h"
