#include "core/CancellationFlag.h"
