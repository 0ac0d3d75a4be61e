#include "cleanup/CancellationFlag.h"
