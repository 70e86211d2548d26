// The scan engine: the records of a scan (report.h), the engine set and the walk.
#pragma once

#include "quorlith/report.h"
