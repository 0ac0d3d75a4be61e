#include "GuideUiFixture.h"
