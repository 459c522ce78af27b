// areaentry.cpp - the global settings record.
#include "server/core/areaentry.h"

SrvSettings gSrvSettings;
